// Sound-effect synthesis: every sound is computed from seeded noise and sine tones, so the same set,
// kind, variant and tone always give the same samples.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/errors.hpp"
#include "base/random.hpp"
#include "render/sfx.hpp"

namespace kestrio::render::sfx {

namespace {

constexpr double PI = std::numbers::pi;

// n values evenly spaced from a to b, both ends included.
std::vector<double> linspace(double a, double b, std::size_t n) {
  std::vector<double> out(n);
  if (n == 0) return out;
  if (n == 1) {
    out[0] = a;
    return out;
  }
  const double step = (b - a) / static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(i) * step + a;
  out[n - 1] = b;
  return out;
}

std::size_t truncated(double v) { return v <= 0 ? 0 : static_cast<std::size_t>(v); }

bool known(const std::vector<std::string>& table, const std::string& v) {
  for (const auto& x : table)
    if (x == v) return true;
  return false;
}

// Subtracts each channel's mean and scales the largest absolute sample to exactly 1.0.
Sound finish(Sound s) {
  for (int c = 0; c < 2; ++c) {
    double sum = 0;
    for (const auto& f : s) sum += f[c];
    const double mean = s.empty() ? 0 : sum / static_cast<double>(s.size());
    for (auto& f : s) f[c] -= mean;
  }
  double peak = 0;
  for (const auto& f : s) peak = std::max({peak, std::fabs(f[0]), std::fabs(f[1])});
  if (peak == 0) peak = 1.0;
  for (auto& f : s) {
    f[0] /= peak;
    f[1] /= peak;
  }
  return s;
}

Sound whoosh_or_swipe(base::Pcg64& r, bool whoosh, bool punchy, const ToneFactors& tf) {
  const double base_dur = whoosh ? (punchy ? 0.55 : 0.8) : (punchy ? 0.28 : 0.38);
  double lo = whoosh ? 500 : 1500, hi = whoosh ? 4200 : 7000;
  const double q = punchy ? 1.2 : 0.9;
  const double peak_at = whoosh ? 0.55 : 0.4;
  const double release = punchy ? 1.6 : 2.4;

  const double dur = base_dur * ((1 + 0.12 * (r.uniform() - 0.5)) * tf.t_len);
  const std::size_t m = truncated(dur * RATE);
  const std::vector<double> noise = r.normals(m);
  if (!punchy) {
    lo *= 0.7;
    hi *= 0.6;
  }
  lo *= tf.t_pitch;
  hi *= tf.t_pitch;
  const std::vector<double> t = linspace(0, 1, m);
  std::vector<double> centre(m);
  for (std::size_t i = 0; i < m; ++i) centre[i] = lo * std::pow(hi / lo, std::pow(std::sin(PI * t[i]), 1.5));
  std::vector<double> y = bandpass_sweep(noise, centre, q * tf.t_q);
  const std::vector<double> e = env(m, peak_at, 2.2, release);
  for (std::size_t i = 0; i < m; ++i) y[i] *= e[i];
  const double side = r.uniform() > 0.5 ? 0.8 : -0.8;
  return stereo(y, -side, side);
}

Sound pop(base::Pcg64& r, bool punchy, const ToneFactors& tf) {
  const std::size_t m = truncated((punchy ? 0.09 : 0.12) * RATE);
  const double offset = punchy ? 900 : 620;
  const double decay = punchy ? 48 : 34;
  const double u = r.uniform();
  std::vector<double> y(m);
  double running = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const double t = static_cast<double>(i) / RATE;
    const double f = (offset * (1 + 0.15 * u) * std::exp(-22 * t) + 180) * tf.t_pitch;
    running += f;
    y[i] = std::sin(2 * PI * running / RATE) * std::exp(-t * decay);
  }
  // A 2 ms fade-in against a click.
  const std::size_t fade = truncated(0.002 * RATE);
  const std::vector<double> ramp = linspace(0, 1, fade);
  for (std::size_t i = 0; i < fade && i < m; ++i) y[i] *= ramp[i];
  return stereo(y);
}

Sound tick(base::Pcg64& r, bool punchy, const ToneFactors& tf) {
  const std::size_t m = truncated(0.035 * RATE);
  const double tone = punchy ? 2600 : 1900;
  std::vector<double> y(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double t = static_cast<double>(i) / RATE;
    y[i] = std::sin(2 * PI * tone * tf.t_pitch * t) * std::exp(-160 * t);
  }
  const std::vector<double> noise = r.normals(m);
  for (std::size_t i = 0; i < m; ++i) y[i] += 0.3 * noise[i] * std::exp(-400 * (static_cast<double>(i) / RATE));
  return stereo(y);
}

Sound riser(base::Pcg64& r, bool punchy, const ToneFactors& tf) {
  const double dur = (punchy ? 1.4 : 1.8) * (1 + 0.1 * (r.uniform() - 0.5));
  const double power = punchy ? 2.4 : 3.0;
  const std::size_t m = truncated(dur * RATE);
  const std::vector<double> t = linspace(0, 1, m);
  std::vector<double> centre(m);
  for (std::size_t i = 0; i < m; ++i) centre[i] = 300 * tf.t_pitch * std::pow(12.0, t[i]);
  std::vector<double> y = bandpass_sweep(r.normals(m), centre, 1.5 * tf.t_q);
  double running = 0;
  for (std::size_t i = 0; i < m; ++i) {
    running += 160 * tf.t_pitch * std::pow(6.0, std::pow(t[i], 1.4));
    const double tone = std::sin(2 * PI * running / RATE) * 0.35;
    y[i] = (y[i] + tone) * std::pow(t[i], power);
  }
  const std::size_t tail = truncated(0.03 * RATE);
  const std::vector<double> ramp = linspace(1, 0, tail);
  for (std::size_t i = 0; i < tail && i < m; ++i) y[m - tail + i] *= ramp[i];
  return stereo(y);
}

Sound typing_keys(base::Pcg64& r, bool punchy) {
  const std::size_t total = truncated(TYPING_LEN * RATE);
  std::vector<double> y(total, 0.0);
  double t = 0.02;
  int k = 0;
  while (t < TYPING_LEN - 0.05) {
    const std::size_t start = truncated(t * RATE);
    const bool space = k % 6 == 5;
    const std::size_t ln = truncated((space ? 0.03 : 0.018) * RATE);
    std::vector<double> click = r.normals(ln);
    for (std::size_t j = 0; j < ln; ++j) click[j] *= std::exp(-(static_cast<double>(j) / RATE) * (space ? 160 : 260));
    // The first difference, with 0 in front: the first sample stays.
    for (std::size_t j = ln; j-- > 1;) click[j] -= click[j - 1];
    const double strength = punchy ? 0.6 : 0.45;
    for (double& c : click) c *= strength;
    const double fk = space ? 140 : 210 + 40 * r.uniform();
    const double level = 0.7 + 0.3 * r.uniform();
    for (std::size_t j = 0; j < ln && start + j < total; ++j) {
      const double tt = static_cast<double>(j) / RATE;
      const double thump = std::sin(2 * PI * fk * tt) * std::exp(-90 * tt);
      y[start + j] += (click[j] + thump * (space ? 0.5 : 0.3)) * level;
    }
    t = t + (0.055 + 0.045 * r.uniform()) + (space ? 0.06 : 0.0);
    ++k;
  }
  return stereo(y, -0.15, 0.15);
}

}  // namespace

std::uint64_t seed_of_variant(const std::string& set, const std::string& kind, int n) {
  const std::string text = std::to_string(VERSION) + "/" + set + "/" + kind + "/" + std::to_string(n);
  std::uint64_t seed = 0, pos = 1;
  for (unsigned char c : text) seed += static_cast<std::uint64_t>(c) * pos++;
  return seed;
}

ToneFactors tone_of(int tone) {
  if (tone <= 0) return {};
  base::Pcg64 r(static_cast<std::uint64_t>(1000 + tone));
  ToneFactors f;
  f.t_len = r.uniform(0.75, 1.25);
  f.t_pitch = r.uniform(0.65, 1.45);
  f.t_q = r.uniform(0.75, 1.4);
  return f;
}

std::vector<double> bandpass_sweep(const std::vector<double>& x, const std::vector<double>& f0, double q) {
  std::vector<double> out(x.size());
  double low = 0.0, band = 0.0;
  const double damp = 1.0 / q;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double f = std::clamp(f0[i], 20.0, static_cast<double>(RATE) / 4);
    const double F = 2 * std::sin(PI * f / RATE);
    const double high = x[i] - low - damp * band;
    band = band + F * high;
    low = low + F * band;
    out[i] = band;
  }
  return out;
}

std::vector<double> env(std::size_t n, double peak_at, double attack_pow, double release_pow) {
  const std::vector<double> t = linspace(0, 1, n);
  const double p = std::clamp(peak_at, 0.001, 0.999);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = t[i] < p ? std::pow(t[i] / p, attack_pow) : std::pow((1 - t[i]) / (1 - p), release_pow);
  return out;
}

Sound stereo(const std::vector<double>& mono, double pan_from, double pan_to) {
  const std::vector<double> pan = linspace(pan_from, pan_to, mono.size());
  Sound s(mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    const double a = (pan[i] + 1) * PI / 4;
    s[i] = {mono[i] * std::cos(a), mono[i] * std::sin(a)};
  }
  return s;
}

Sound synth(const std::string& set, const std::string& kind, int n, int tone) {
  if (!known(SETS, set) || !known(KINDS, kind)) throw base::ValueError("unknown sound " + set + "/" + kind);
  base::Pcg64 r(seed_of_variant(set, kind, n));
  const bool punchy = set == "punchy";
  const ToneFactors tf = tone_of(tone);
  if (kind == "whoosh" || kind == "swipe") return finish(whoosh_or_swipe(r, kind == "whoosh", punchy, tf));
  if (kind == "pop") return finish(pop(r, punchy, tf));
  if (kind == "tick") return finish(tick(r, punchy, tf));
  if (kind == "riser") return finish(riser(r, punchy, tf));
  return finish(typing_keys(r, punchy));
}

}  // namespace kestrio::render::sfx
