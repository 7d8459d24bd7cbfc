#include "durvex/brandkit.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "core/library.hpp"
#include "core/media_tools.hpp"
#include "core/stack.hpp"
#include "durvex/memory.hpp"
#include "durvex/shot_record.hpp"
#include "providers/base/base.hpp"
#include "providers/music/bundled.hpp"
#include "providers/music/common.hpp"

namespace kestrio::base {

template <>
const RecordSpec<durvex::brandkit::Logo>& record_spec<durvex::brandkit::Logo>() {
  using durvex::brandkit::Logo;
  static const auto spec = RecordSpec<Logo>("Logo")
                               .field("file", &Logo::file)
                               .field("on", &Logo::on)
                               .field("corner", &Logo::corner,
                                      Rule().one_of({"top-left", "top-right", "bottom-left", "bottom-right"}))
                               .field("size", &Logo::size, Rule().min(0.03).max(0.35))
                               .field("opacity", &Logo::opacity, Rule().min(0.1).max(1.0));
  return spec;
}

template <>
const RecordSpec<durvex::brandkit::Colors>& record_spec<durvex::brandkit::Colors>() {
  using durvex::brandkit::Colors;
  using graphics::colour_check;
  static const auto spec = RecordSpec<Colors>("Colors")
                               .field("primary", &Colors::primary, Rule(), colour_check)
                               .field("accent", &Colors::accent, Rule(), colour_check)
                               .field("text", &Colors::text, Rule(), colour_check)
                               .rule([](Colors& c) -> std::optional<std::string> {
                                 graphics::keep_colour(c.primary);
                                 graphics::keep_colour(c.accent);
                                 graphics::keep_colour(c.text);
                                 return std::nullopt;
                               });
  return spec;
}

template <>
const RecordSpec<durvex::brandkit::KitFonts>& record_spec<durvex::brandkit::KitFonts>() {
  using durvex::brandkit::KitFonts;
  static const auto spec =
      RecordSpec<KitFonts>("KitFonts").field("heading", &KitFonts::heading).field("body", &KitFonts::body);
  return spec;
}

template <>
const RecordSpec<durvex::brandkit::CaptionKit>& record_spec<durvex::brandkit::CaptionKit>() {
  using durvex::brandkit::CaptionKit;
  using graphics::colour_check;
  static const auto spec =
      RecordSpec<CaptionKit>("CaptionKit")
          .field("on", &CaptionKit::on)
          .field("font", &CaptionKit::font)
          .field("size", &CaptionKit::size, Rule().one_of({"small", "medium", "large", "xl"}))
          .field("color", &CaptionKit::color, Rule(), colour_check)
          .field("highlight", &CaptionKit::highlight, Rule(), colour_check)
          .field("outline", &CaptionKit::outline, Rule().one_of({"none", "thin", "normal", "thick"}))
          .field("box", &CaptionKit::box)
          .field("box_color", &CaptionKit::box_color, Rule(), graphics::strict_colour_check)
          .field("position", &CaptionKit::position, Rule().one_of({"bottom", "center", "top"}))
          .field("words_per_line", &CaptionKit::words_per_line, Rule().min(1).max(8))
          .field("uppercase", &CaptionKit::uppercase)
          .rule([](CaptionKit& c) -> std::optional<std::string> {
            graphics::keep_colour(c.color);
            graphics::keep_colour(c.highlight);
            graphics::keep_colour(c.box_color);
            return std::nullopt;
          });
  return spec;
}

template <>
const RecordSpec<durvex::brandkit::LowerThirdKit>& record_spec<durvex::brandkit::LowerThirdKit>() {
  using durvex::brandkit::LowerThirdKit;
  static const auto spec =
      RecordSpec<LowerThirdKit>("LowerThirdKit").base<graphics::LowerThird>().field("on", &LowerThirdKit::on);
  return spec;
}

template <>
const RecordSpec<durvex::brandkit::Clip>& record_spec<durvex::brandkit::Clip>() {
  using durvex::brandkit::Clip;
  static const auto spec = RecordSpec<Clip>("Clip")
                               .field("file", &Clip::file)
                               .field("name", &Clip::name)
                               .field("crossfade", &Clip::crossfade, Rule().min(0).max(2.0));
  return spec;
}

template <>
const RecordSpec<durvex::brandkit::Voice>& record_spec<durvex::brandkit::Voice>() {
  using durvex::brandkit::Voice;
  static const auto spec = RecordSpec<Voice>("Voice")
                               .field("provider", &Voice::provider, Rule().required())
                               .field("voice", &Voice::voice);
  return spec;
}

template <>
const RecordSpec<durvex::brandkit::Music>& record_spec<durvex::brandkit::Music>() {
  using durvex::brandkit::Music;
  static const auto spec =
      RecordSpec<Music>("Music")
          .field("mode", &Music::mode, Rule().one_of({"none", "auto", "track", "folder"}))
          .field("path", &Music::path)
          .field("volume_db", &Music::volume_db, Rule().min(-40.0).max(0));
  return spec;
}

template <>
const RecordSpec<durvex::brandkit::BrandKit>& record_spec<durvex::brandkit::BrandKit>() {
  using durvex::brandkit::BrandKit;
  static const auto spec = RecordSpec<BrandKit>("BrandKit")
                               .field("on", &BrandKit::on)
                               .field("logo", &BrandKit::logo)
                               .field("colors", &BrandKit::colors)
                               .field("fonts", &BrandKit::fonts)
                               .field("caption", &BrandKit::caption)
                               .field("lower_third", &BrandKit::lower_third)
                               .field("intro", &BrandKit::intro)
                               .field("outro", &BrandKit::outro)
                               .field("voice", &BrandKit::voice)
                               .field("music", &BrandKit::music);
  return spec;
}

}  // namespace kestrio::base

namespace kestrio::durvex::brandkit {
namespace fs = std::filesystem;

using build::text_of;

double caption_factor(const std::string& size) {
  if (size == "small") return 0.8;
  if (size == "large") return 1.2;
  if (size == "xl") return 1.4;
  return 1.0;
}

int outline_px(const std::string& outline) {
  if (outline == "none") return 0;
  if (outline == "thin") return 3;
  if (outline == "thick") return 9;
  return 6;
}

namespace {

fs::path brand_root() {
  return core::stack::data_dir() / "brand";
}

// The last component of a name, so that no name given can reach outside its folder.
fs::path last_part(const std::string& name) {
  const fs::path p = fs::path(name).filename();
  return p == "." || p == ".." ? fs::path() : p;
}

// A rounded whole number, a tie going to the even neighbour.
int round_even(double v) {
  return static_cast<int>(base::round_half_even(v));
}

}  // namespace

fs::path kit_dir(const std::string& channel) {
  return brand_root() / "channels" / memory::slug(channel);
}

fs::path folder(const std::string& channel) {
  const fs::path dir = kit_dir(channel);
  fs::create_directories(dir);
  return dir;
}

fs::path fonts_dir() {
  const fs::path dir = brand_root() / "fonts";
  fs::create_directories(dir);
  return dir;
}

fs::path font_file(const std::string& spec) {
  const std::string name = spec.substr(0, spec.find(':'));
  if (name.rfind("kit/", 0) == 0) return fonts_dir() / last_part(name.substr(4));
  const fs::path shipped =
      render::renderer::shipped_fonts().value_or(core::media_tools::tools_bin_dir() / "fonts");
  return shipped / last_part(name);
}

std::optional<BrandKit> load(const std::string& channel) {
  const auto text = base::read_file(kit_dir(channel) / "kit.json");
  if (!text || !base::valid_utf8(*text)) return std::nullopt;
  try {
    return base::read_record<BrandKit>(base::json_parse(*text));
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
}

void save(const std::string& channel, const std::optional<BrandKit>& kit) {
  const fs::path file = folder(channel) / "kit.json";
  if (!kit) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw base::RuntimeError("Couldn't remove " + file.string() + ": " + ec.message());
    return;
  }
  std::vector<std::optional<std::string>> specs = {kit->fonts.heading, kit->fonts.body};
  if (kit->caption) specs.push_back(kit->caption->font);
  for (const auto& spec : specs) {
    if (!spec || spec->empty()) continue;
    std::error_code ec;
    if (!fs::is_regular_file(font_file(*spec), ec))
      throw base::ValueError("That font isn't available any more: " + spec->substr(0, spec->find(':')));
  }
  base::JsonStyle style;
  style.indent = 1;
  style.ascii = false;
  base::write_atomic(file, base::json_text(base::write_record(*kit), style), file.parent_path() / "kit.tmp");
}

std::optional<BrandKit> active(const std::string& channel) {
  auto kit = load(channel);
  if (!kit || !kit->on) return std::nullopt;
  return kit;
}

std::optional<fs::path> asset(const std::string& channel, const std::string& name) {
  const fs::path part = last_part(name);
  if (part.empty()) return std::nullopt;
  const fs::path p = kit_dir(channel) / part;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::string family(const std::string& spec) {
  const fs::path file = font_file(spec);
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return "";
  std::string out;
  FT_Face face = nullptr;
  if (FT_New_Face(lib, file.c_str(), 0, &face) == 0) {
    if (face->family_name != nullptr) out = face->family_name;
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return out;
}

std::optional<graphics::BrandLock> brand_lock(const std::optional<BrandKit>& kit,
                                              const std::optional<graphics::BrandLock>& base) {
  if (!kit) return base;
  graphics::BrandLock lock = base.value_or(graphics::BrandLock{});
  bool any = false;
  const auto take = [&any](std::optional<std::string>& into, const std::optional<std::string>& v) {
    if (v && !v->empty()) {
      into = v;
      any = true;
    }
  };
  take(lock.accent, kit->colors.accent);
  take(lock.primary, kit->colors.primary);
  take(lock.text, kit->colors.text);
  take(lock.heading_font, kit->fonts.heading);
  take(lock.body_font, kit->fonts.body);
  if (kit->lower_third && kit->lower_third->on) {
    lock.lower_third = static_cast<const graphics::LowerThird&>(*kit->lower_third);
    any = true;
  }
  if (!any) return base;
  return lock;
}

std::vector<std::string> caption_style(render::CaptionStyle& st, const std::optional<BrandKit>& kit,
                                       const render::Canvas& canvas) {
  std::vector<std::string> fonts;
  const std::optional<std::string> accent = kit ? kit->colors.accent : std::nullopt;
  if (kit && !kit->caption && accent) st.highlight = *accent;
  if (!kit || !kit->caption || !kit->caption->on) return fonts;
  const CaptionKit& cap = *kit->caption;
  const double k = std::min(canvas.width, canvas.height) / 1080.0;
  if (cap.font && !cap.font->empty()) {
    const std::string fam = family(*cap.font);
    if (!fam.empty()) {
      st.font = fam;
      fonts.push_back(font_file(*cap.font).string());
    }
  }
  st.size = std::max(12, round_even(st.size * caption_factor(cap.size)));
  if (cap.color) st.color = *cap.color;
  if (cap.highlight) {
    st.highlight = *cap.highlight;
  } else if (accent) {
    st.highlight = *accent;
  }
  st.outline = round_even(outline_px(cap.outline) * k);
  st.box = cap.box;
  st.box_color = cap.box_color;
  st.position = cap.position;
  if (cap.words_per_line) st.words_per_chunk = *cap.words_per_line;
  st.uppercase = cap.uppercase.value_or(true);
  return fonts;
}

std::optional<render::renderer::Finish> finish(const std::string& channel,
                                               const std::optional<BrandKit>& kit) {
  if (!kit) return std::nullopt;
  const std::optional<fs::path> logo =
      kit->logo && kit->logo->on ? asset(channel, kit->logo->file) : std::nullopt;
  const std::optional<fs::path> intro = kit->intro ? asset(channel, kit->intro->file) : std::nullopt;
  const std::optional<fs::path> outro = kit->outro ? asset(channel, kit->outro->file) : std::nullopt;
  if (!logo && !intro && !outro) return std::nullopt;
  render::renderer::Finish fin;
  if (logo) {
    fin.logo = logo->string();
    fin.corner = kit->logo->corner;
    fin.logo_size = kit->logo->size;
    fin.logo_opacity = kit->logo->opacity;
  }
  if (intro) {
    fin.intro = intro->string();
    fin.intro_fade = kit->intro->crossfade;
  }
  if (outro) {
    fin.outro = outro->string();
    fin.outro_fade = kit->outro->crossfade;
  }
  return fin;
}

KitRender prepare(const std::string& channel, render::Timeline& tl, const base::LogFn& log) {
  KitRender out;
  const std::optional<BrandKit> kit = active(channel);
  if (!kit) return out;
  out.fonts = caption_style(tl.caption_style, kit, tl.canvas);
  out.finish = finish(channel, kit);
  std::vector<std::string> parts;
  if (out.finish && out.finish->logo) parts.emplace_back("logo");
  if (out.finish && out.finish->intro) parts.emplace_back("intro");
  if (out.finish && out.finish->outro) parts.emplace_back("outro");
  if (kit->caption && kit->caption->on) parts.emplace_back("captions");
  if (!parts.empty() && log) log("Brand kit (" + channel + "): " + base::join(parts, ", "));
  return out;
}

namespace {

// A stored offset as a number: 0 for a missing key, null or anything that isn't a number.
double stored_offset(const Json& data) {
  if (!data.is_object()) return 0.0;
  const auto it = data.find("export_offset");
  if (it == data.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

}  // namespace

void record_offset(const core::project::Project& project, double offset) {
  const std::lock_guard<std::recursive_mutex> hold(core::project::folder_lock(project.dir()));
  Json data = project.load();
  const double old = base::round_half_even(stored_offset(data), 3);
  const double now = base::round_half_even(offset, 3);
  if (old == now) return;
  data["export_offset"] = now;
  project.save(data);
}

double offset_of(const core::project::Project& project) {
  try {
    return stored_offset(project.load());
  } catch (const std::exception&) {
    return 0.0;
  }
}

Json voice_entry(const core::project::Project& project, const Json& entry, const base::LogFn& log) {
  const Json data = project.load();
  const Json v = data.is_object() && data.contains("voice") ? data["voice"] : Json::object();
  const std::string prov_id = text_of(v, "provider");
  const std::string voice = text_of(v, "voice");
  if (prov_id.empty() || voice.empty()) return entry;
  const providers::Registered* reg = providers::discover().find(prov_id);
  if (reg == nullptr) {
    if (log) log("The brand kit's voice service (" + prov_id + ") isn't available; using the voice from Settings");
    return entry;
  }
  const auto& fields = reg->info.fields;
  const auto field = std::find_if(fields.begin(), fields.end(),
                                  [](const providers::Field& f) { return f.key == "voice_id" || f.key == "voice"; });
  if (field == fields.end()) return entry;
  const bool has_entry = entry.is_object() && !entry.empty();
  if (has_entry && text_of(entry, "id") == prov_id) {
    Json out = entry;
    Json config = entry.contains("config") && entry["config"].is_object() ? entry["config"] : Json::object();
    config[field->key] = voice;
    out["config"] = config;
    return out;
  }
  Json resolved = core::stack::resolved_config(Json{{"id", prov_id}, {"config", Json::object()}});
  bool any_secret = false, any_value = false, required_missing = false;
  for (const providers::Field& f : fields) {
    if (f.type != "secret") continue;
    any_secret = true;
    const bool has = !text_of(resolved, f.key).empty();
    any_value = any_value || has;
    required_missing = required_missing || (f.required && !has);
  }
  if (required_missing || (any_secret && !any_value)) {
    if (log) {
      log("The brand kit's voice uses " + reg->info.display_name +
          ", which isn't set up in Settings; using the voice from Settings");
    }
    return entry;
  }
  resolved[field->key] = voice;
  return Json{{"id", prov_id}, {"config", resolved}};
}

std::optional<std::string> folder_track(const std::string& path, long long seed) {
  std::vector<std::string> tracks;
  for (const fs::path& p : providers::music::audio_files(path)) tracks.push_back(p.string());
  if (tracks.empty()) return std::nullopt;
  std::sort(tracks.begin(), tracks.end());
  const auto n = static_cast<long long>(tracks.size());
  return tracks[static_cast<std::size_t>(((seed % n) + n) % n)];
}

fs::path music_source(const core::project::Project& project, const std::string& path) {
  const fs::path wanted = base::resolve_path(base::expand_user(path));
  std::vector<fs::path> roots = {project.dir(), providers::music::library()};
  core::library::Library lib;
  roots.push_back(lib.root());
  for (const Json& folder : lib.folders()) roots.emplace_back(text_of(folder, "path"));
  for (const fs::path& root : roots) {
    if (!root.empty() && base::is_within(wanted, root)) return wanted;
  }
  throw base::ValueError("Music must come from My Media, the project's folder or the built-in library: " + path +
                         " is outside them.");
}

}  // namespace kestrio::durvex::brandkit
