#include "core/keyhelp.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace kestrio::core::keyhelp {
namespace {

// The vendors' published key prefixes.
constexpr std::string_view kAnthropic = "sk-ant-";
constexpr std::string_view kGoogle = "AIza";
constexpr std::string_view kOpenAi = "sk-";
constexpr std::string_view kPerplexity = "pplx-";
constexpr std::string_view kTavily = "tvly-";
constexpr std::string_view kDvids = "key-";
constexpr std::string_view kRunway = "key_";

std::string first(std::string_view sentence) { return std::string(OPEN) + std::string(sentence); }
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

struct Pages {
  std::string open;
  std::string keys;  // "" when the same as open
  std::string billing;
  std::string signup;
};

void add(Json& t, const char* id, const char* title, int minutes, const char* cost, const Pages& pages,
         std::vector<std::string> steps) {
  Json g = Json::object();
  g["title"] = title;
  g["minutes"] = minutes;
  g["cost"] = cost;
  g["open"] = pages.open;
  g["keys"] = pages.keys.empty() ? pages.open : pages.keys;
  if (!pages.billing.empty()) g["billing"] = pages.billing;
  if (!pages.signup.empty()) g["signup"] = pages.signup;
  g["steps"] = std::move(steps);
  t[id] = std::move(g);
}

Json build_guides() {
  const std::string paste(PASTE);
  const std::string signin = first(" Sign in, or make a free account.");
  const std::string signin_acct = first(" Sign in, or make an account.");
  Json t = Json::object();
  add(t, "claude", "Claude (Anthropic)", 4, "Pay as you go. $5 of credit makes about 10 videos.",
      {"https://console.anthropic.com/settings/keys", "", "https://console.anthropic.com/settings/billing", ""},
      {first(" Sign in, or make a free account with your email or Google."),
       "Add credit first: click Billing on the left, then Buy credits. $5 is plenty. Keys don't work without credit.",
       "Go back to API keys and click Create key. Name it Kestrio.",
       cat({"Copy the key (it starts with ", kAnthropic, ") and paste it in the box here. It is only shown once."})});
  add(t, "gemini", "Google Gemini", 2, "Free to start; the voice costs a few cents a video.",
      {"https://aistudio.google.com/app/apikey", "", "https://aistudio.google.com/usage", ""},
      {first(" Sign in with your Google (Gmail) account and agree to the terms."),
       "Click Create API key. If it asks about a project, pick the one it offers (or Create API key in new project).",
       cat({"Copy the key (it starts with ", kGoogle, ") and paste it in the box here."}),
       "One Google key covers the voice, images and video, so you only do this once."});
  add(t, "openai", "OpenAI", 4, "Pay as you go; add a little credit first.",
      {"https://platform.openai.com/api-keys", "", "https://platform.openai.com/settings/organization/billing/overview", ""},
      {first(" Sign in, or make an account."),
       "Add credit first: Settings, then Billing, then Add to credit balance. $5 is enough to start.",
       "Back on API keys, click Create new secret key. Name it Kestrio and click Create.",
       cat({"Copy the key (it starts with ", kOpenAi, ") and paste it in the box here. It is only shown once."})});
  add(t, "perplexity", "Perplexity", 3, "Pay as you go; add a few dollars of credit first.",
      {"https://www.perplexity.ai/account/api/keys", "", "https://www.perplexity.ai/account/api/billing", ""},
      {signin, "Add credit: click Billing on the left, add a card, then Buy more credits. Keys don't work without credit.",
       "Click API keys on the left, then Generate API Key.",
       cat({"Copy the key (it starts with ", kPerplexity, ") and paste it in the box here."})});
  add(t, "tavily", "Tavily", 2, "Free: 1,000 searches a month, no card needed.", {"https://app.tavily.com/home", "", "", ""},
      {first(" Sign up for free with your email or Google."),
       "Your key is shown on the first page, under API Keys. Click the copy button next to it.",
       cat({"Paste it in the box here. It starts with ", kTavily, "."})});
  add(t, "cartesia", "Cartesia", 3, "Free to try; paid plans for more voice time.", {"https://play.cartesia.ai/keys", "", "", ""},
      {signin, "Click New (or Create API key) and name it Kestrio.", paste});
  add(t, "elevenlabs", "ElevenLabs", 3, "Free plan to try; paid plans for more voice and music.",
      {"https://elevenlabs.io/app/settings/api-keys", "", "https://elevenlabs.io/app/subscription", ""},
      {signin,
       "Click Create API key (or Create Key). Name it Kestrio, leave the other settings as they are, and click Create.",
       paste, "The same key works for ElevenLabs voices and ElevenLabs Music."});
  add(t, "fish_audio", "Fish Audio", 3, "One free voice model; add credit for the better ones.",
      {"https://fish.audio/app/api-keys/", "", "https://fish.audio/app/billing/", ""},
      {signin, "Click Create (or Get your API key) and name it Kestrio.", paste,
       "For the paid voices, add credit on the Billing page first."});
  add(t, "inworld", "Inworld", 3, "Free to try; pay as you go after that.", {"https://platform.inworld.ai/api-keys", "", "", ""},
      {signin, "Click Generate new key, choose Standard, then click Generate.",
       "Copy the value labelled Basic (Base64), exactly as it is, and paste it in the box here."});
  const Pages minimax = {"https://www.minimax.io/platform/user-center/basic-information/interface-key", "",
                         "https://www.minimax.io/platform/user-center/payment/balance", ""};
  add(t, "minimax", "MiniMax", 3, "Pay as you go, or an Audio package from $5 a month.", minimax,
      {signin_acct, "Click Create new secret key and name it Kestrio.", paste,
       "Add credit on the Balance page first, unless you already have an Audio package."});
  add(t, "murf", "Murf", 3, "A few free credits to try; paid API plans after that.", {"https://murf.ai/api/dashboard", "", "", ""},
      {signin_acct, "Click Get API Key at the top, then Generate (or Create) a new key.",
       "Copy the key and paste it in the box here. Murf only shows it once (you can also download it as a file)."});
  add(t, "speechify", "Speechify", 3, "Free to try; pay as you go after that.",
      {"https://console.sws.speechify.com/api-keys", "", "", ""},
      {signin,
       "You'll see a key already made for you. Click the copy button next to it (or click Create to make a new one).",
       "Paste it in the box here."});
  add(t, "assemblyai", "AssemblyAI", 3, "Free credit to start; pay as you go after that.",
      {"https://www.assemblyai.com/app/api-keys", "", "", ""},
      {signin, "Click Create New API Key, name it Kestrio, then click Create.", "Copy the key and paste it in the box here."});
  add(t, "deepgram", "Deepgram", 3, "Free credit to start; pay as you go after that.", {"https://console.deepgram.com/signup", "", "", ""},
      {first(" Make a free account, or log in. It takes you straight to your API keys."),
       "Click Create a New API Key. Name it Kestrio, leave the role as Member, and click Create Key.", paste});
  add(t, "dvids", "DVIDS (US military)", 5, "Free.",
      {"https://api.dvidshub.net/", "", "", "https://www.dvidshub.net/registration"},
      {first(" Log in with a DVIDS account. No account? Make a free one at www.dvidshub.net first, then come back."),
       "Create an API account, then add an application (any name, like Kestrio).",
       cat({"Your public key (it starts with ", kDvids, ") is shown with the application. Copy it."}),
       "Paste it in the box here."});
  add(t, "europeana", "Europeana", 4, "Free.", {"https://www.europeana.eu/en/account", "", "", ""},
      {first(" Log in, or make a free Europeana account (confirm the email they send you)."),
       "Click the menu next to your name, then Manage API keys.",
       "Tick the box to accept the terms and click Request a Personal API key.",
       "Your key appears right away. Copy it and paste it in the box here."});
  add(t, "nara", "US National Archives", 2, "Free. The key arrives by email, usually within a few days.",
      {"mailto:Catalog_API@nara.gov?subject=Catalog%20API%20key%20request", "", "", ""},
      {first(" It starts an email to the National Archives (there's no website form for this one)."),
       "Write your name and say you'd like a Catalog API key. Send it.",
       "When they email the key back, copy it and paste it in the box here."});
  add(t, "openverse", "Openverse", 1, "Free.", {"https://api.openverse.org/v1/#tag/auth", "", "", ""},
      {"You can skip this: Openverse works without a key, just a little slower. Open the key page is only for "
       "programmers.",
       "Leave both boxes empty and switch Openverse on.",
       "If you already have an Openverse client ID and secret, paste them in the two boxes here."});
  add(t, "pexels", "Pexels", 2, "Free.", {"https://www.pexels.com/api/", "", "", ""},
      {first(" If it says new API keys are paused, skip Pexels for now: Pixabay gives you free footage too."),
       "Already have a Pexels key? Log in and your key is shown on that page.", "Copy it and paste it in the box here."});
  add(t, "unsplash", "Unsplash", 4, "Free. New apps get 50 searches an hour.",
      {"https://unsplash.com/oauth/applications", "", "", "https://unsplash.com/join"},
      {first(" Log in, or make a free Unsplash account, then come back to that page."),
       "Click New Application, tick all the boxes to accept the API guidelines and terms, then name it Kestrio and "
       "give it a one-line description.",
       "Scroll down to Keys. Copy the Access Key (not the Secret key) and paste it in the box here.",
       "Optional: Unsplash allows 50 searches an hour at first. For 1,000 an hour, click Apply for Production on the "
       "same page."});
  add(t, "flickr", "Flickr", 4, "Free for personal use.",
      {"https://www.flickr.com/services/apps/create/apply/", "https://www.flickr.com/services/apps/by/me", "",
       "https://identity.flickr.com/sign-up"},
      {first(" Log in, or make a free Flickr account."),
       "Pick Apply for a Non-Commercial Key (or Commercial if your channel is a business; Flickr reviews those). Name "
       "it Kestrio, describe it in a sentence, tick both boxes and click Submit.",
       "Your Key and Secret are shown. Copy the Key (the first one) and paste it in the box here."});
  add(t, "youtube_cc", "YouTube Data API", 6, "Free: about 95 searches a day.",
      {"https://console.cloud.google.com/apis/library/youtube.googleapis.com",
       "https://console.cloud.google.com/apis/credentials", "", ""},
      {first(" Sign in with your Google account. If asked, create a project (any name, like Kestrio)."),
       "Click Enable to turn on the YouTube Data API v3.", "Go to Credentials, click Create credentials, then API key.",
       cat({"Copy the key (it starts with ", kGoogle, ") and paste it in the box here."})});
  add(t, "pixabay", "Pixabay", 2, "Free.", {"https://pixabay.com/api/docs/", "", "", "https://pixabay.com/accounts/register/"},
      {first(" Log in at the top right, or make a free account, then come back to that page."),
       "Scroll down to Parameters. Next to the word key you'll see your key in green.",
       "Copy it (numbers, a dash, then letters and numbers) and paste it in the box here."});
  add(t, "coverr", "Coverr", 3, "Free: 50 searches an hour. Coverr Pro raises it to 2,000.",
      {"https://coverr.co/developers", "", "", "https://coverr.co/developers"},
      {first(" Click Get API Key, then sign up or log in. No credit card is needed."),
       "Create an app if it asks (any name, like Kestrio). Your key is shown on the app's page.",
       "Copy it and paste it in the box here."});
  add(t, "smithsonian", "Smithsonian Open Access", 2, "Free.", {"https://api.data.gov/signup/", "", "", ""},
      {first(" Fill in your first name, last name and email, then click Sign up."),
       "Your key is shown on the page and emailed to you.", "Copy it and paste it in the box here."});
  add(t, "flux", "FLUX (Black Forest Labs)", 4, "Pay as you go: add credit first (1 credit = 1 cent).",
      {"https://dashboard.bfl.ai/", "", "", ""},
      {first(" Sign in, or make an account and confirm your email."),
       "Add credit: click API on the left, then Credits, then Add Credits.",
       "Click API on the left, then Keys, then Add Key. Name it Kestrio.", paste});
  add(t, "ideogram", "Ideogram", 4, "Pay as you go: about 3 to 10 cents a picture.", {"https://ideogram.ai/manage-api", "", "", ""},
      {first(" Sign in, or make an Ideogram account."),
       "Accept the API terms and add a payment card when it asks (it tops up your API balance).",
       "Click Create API key. Name it Kestrio.", paste});
  add(t, "recraft", "Recraft", 3, "Pay as you go: buy API units first (from about 1 cent a picture).",
      {"https://www.recraft.ai/profile/api", "", "", ""},
      {first(" Sign in, or make a Recraft account."),
       "Buy API units on the same page. They are separate from a Recraft subscription.", "Click Generate new key.", paste});
  add(t, "stability", "Stability AI", 3, "Pay as you go: credits, 3 to 8 cents a picture.",
      {"https://platform.stability.ai/account/keys", "", "", ""},
      {first(" Sign in, or make a Stability AI account."), "Buy credits under Billing if your account has none left.",
       "Copy the key shown under API keys (or click Create API key) and paste it in the box here."});
  add(t, "xai_image", "Grok Imagine (xAI)", 4, "Pay as you go: about 4 cents a picture.", {"https://console.x.ai/", "", "", ""},
      {first(" Sign in with your X account, Google or email."), "Add credit: click Billing, then add a card and buy credits.",
       "Click API Keys, then Create API key. Name it Kestrio.", paste});
  const std::string ark = "https://console.byteplus.com/ark/region:ark+ap-southeast-1/apiKey";
  add(t, "seedream", "Seedream (BytePlus ModelArk)", 6, "Pay as you go: about 3 to 4 cents a picture.", {ark, "", "", ""},
      {first(" Sign in, or make a BytePlus account and verify it."),
       "Click Model activation on the left and turn on the Seedream models.",
       "Go back to API keys and click Create API key.", paste});
  add(t, "leonardo", "Leonardo.Ai", 4, "Pay as you go: buy API credits first.", {"https://app.leonardo.ai/api-access", "", "", ""},
      {first(" Sign in, or make a Leonardo account."),
       "Buy API credits on the API page. They are separate from a Leonardo app plan.",
       "Click Create New Key. Name it Kestrio.", paste});
  add(t, "qwen_image", "Qwen-Image (Alibaba Cloud)", 6, "Pay as you go, with some free pictures to start.",
      {"https://modelstudio.console.alibabacloud.com/?tab=playground#/api-key", "", "", ""},
      {first(" Sign in, or make an Alibaba Cloud account (international site)."),
       "Make sure the region at the top is Singapore.", "Click Create API Key and pick the default workspace.", paste});
  const std::string fal_keys = "https://fal.ai/dashboard/keys";
  add(t, "fal_image", "fal", 3, "Pay as you go: add credit first (under a cent to a few cents a picture).",
      {fal_keys, "", "", ""},
      {first(" Sign in with GitHub or Google."), "Add credit under Billing.",
       "Click Add key, pick the API scope and name it Kestrio.", paste});
  add(t, "kling", "Kling AI", 4, "Pay as you go: buy a resource pack first.",
      {"https://app.klingai.com/global/dev/api-key", "", "https://app.klingai.com/global/dev/pricing", ""},
      {first(" Sign in with your Kling account, or make one."), "Click Create a new API Key and name it Kestrio.",
       "If Kling shows one API key, paste it in the Access key box and leave Secret key empty. If it shows an Access "
       "key and a Secret key, paste each in its own box.",
       "Kling needs a paid resource pack before videos work: see the pricing page."});
  add(t, "higgsfield", "Higgsfield", 4, "Pay as you go: $5 of credit minimum. Separate from a Higgsfield subscription.",
      {"https://cloud.higgsfield.ai/", "", "", ""},
      {signin_acct, "Add credit to your balance.",
       "Create an API key and name it Kestrio. You get two values: a key ID and a secret.",
       "Copy each one and paste it in its own box here."});
  add(t, "runway", "Runway", 5, "Pay as you go: $10 of credit minimum.", {"https://dev.runwayml.com/", "", "", ""},
      {first(" Sign in, or make an account. If asked, make a project (any name)."),
       "Add credit: open the Billing tab and add at least $10.",
       "Open the API Keys tab and click Create new key. Name it Kestrio.",
       cat({"Copy the key (it starts with ", kRunway, ") and paste it in the box here. It is only shown once."})});
  add(t, "minimax_video", "MiniMax Hailuo", 3, "Pay as you go: add credit first. The same key as the MiniMax voice.",
      minimax,
      {signin_acct, "Click Create new secret key and name it Kestrio.", paste,
       "Add credit on the Balance page before making clips."});
  add(t, "luma", "Luma", 4, "Pay as you go in Luma credits: buy credits first.", {"https://lumalabs.ai/api/keys", "", "", ""},
      {signin_acct, "Buy API credits on the billing page.", "Create a new API key and name it Kestrio.", paste});
  add(t, "seedance", "Seedance (BytePlus ModelArk)", 6, "Pay as you go: add a payment method first.", {ark, "", "", ""},
      {first(" Sign in to BytePlus, or make an account."),
       "Open Model activation and switch on the Seedance video models.",
       "Back on API keys, click Create API key and name it Kestrio.", paste});
  add(t, "wan_video", "Wan (Alibaba Cloud Model Studio)", 6, "Pay as you go. New accounts get a free allowance.",
      {"https://modelstudio.console.alibabacloud.com/?tab=model#/api-key", "", "", ""},
      {first(" Sign in to Alibaba Cloud (international), or make an account."),
       "Click Create API key and name it Kestrio.", "Copy the key and paste it in the API key box here.",
       "Copy the Workspace ID shown on the same page into the Workspace ID box (or leave it empty)."});
  add(t, "pika", "Pika", 4, "Pay as you go: add credit first.", {"https://pika.art/api", "", "", ""},
      {signin_acct, "Add credit to your API balance.", "Create an API key and name it Kestrio.", paste});
  add(t, "xai_video", "Grok Imagine (xAI)", 4, "Pay as you go: buy credits first.",
      {"https://console.x.ai/team/default/api-keys", "", "https://console.x.ai/team/default/billing", ""},
      {signin_acct, "Buy credits on the Billing page.", "Click Create API key and name it Kestrio.", paste});
  add(t, "fal_video", "fal", 4, "Pay as you go: add credit first.",
      {fal_keys, "", "https://fal.ai/dashboard/billing", ""},
      {signin_acct, "Add credit on the Billing page.", "Click Add key, name it Kestrio, and pick the API scope.", paste});
  add(t, "blotato", "Blotato", 5, "Needs a paid Blotato plan (the free trial has no API).",
      {"https://my.blotato.com/", "", "https://www.blotato.com/pricing", ""},
      {first(" Sign in, and connect your TikTok, YouTube and Instagram accounts in Blotato."),
       "Open Settings > API and click Generate API key. (Generating a key ends a free trial.)",
       "Copy the whole key; it can end with = signs, so copy all of it.", "Paste it here and click Test."});
  return t;
}

// Ids that use another provider's guide (and key).
const std::vector<std::pair<std::string, std::string>>& shared_ids() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"gemini_tts", "gemini"},     {"gemini_image", "gemini"},          {"gemini_video", "gemini"},
      {"openai_image", "openai"},   {"openai_search", "openai"},         {"elevenlabs_music", "elevenlabs"},
      {"claude_search", "claude"}};
  return table;
}

const Json& own_guides() {
  static const Json table = build_guides();
  return table;
}

struct Shape {
  std::string family;
  base::Regex pattern;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> table = {
      {"claude", base::Regex("sk-ant-[A-Za-z0-9_-]{20,}")},
      {"perplexity", base::Regex("pplx-[A-Za-z0-9]{20,}")},
      {"openai", base::Regex("sk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{20,}")},
      {"gemini", base::Regex("AIza[A-Za-z0-9_-]{30,}")},
      {"elevenlabs", base::Regex("sk_[0-9a-f]{40,}")},
      {"pixabay", base::Regex("[0-9]{6,10}-[0-9a-f]{20,40}")},
  };
  return table;
}

std::optional<std::string> expected_family(std::string_view provider) {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"claude", "claude"},         {"claude_search", "claude"},     {"gemini", "gemini"},
      {"gemini_tts", "gemini"},     {"gemini_image", "gemini"},      {"gemini_video", "gemini"},
      {"openai", "openai"},         {"openai_image", "openai"},      {"openai_search", "openai"},
      {"perplexity", "perplexity"}, {"elevenlabs", "elevenlabs"},    {"elevenlabs_music", "elevenlabs"},
      {"pixabay", "pixabay"}};
  for (const auto& [id, family] : table) {
    if (id == provider) return std::string(family);
  }
  return std::nullopt;
}

std::string card(const std::string& family) {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"claude", "Claude (Anthropic)"}, {"gemini", "Google Gemini"}, {"openai", "OpenAI"},
      {"perplexity", "Perplexity"},     {"elevenlabs", "ElevenLabs"}, {"pixabay", "Pixabay"}};
  for (const auto& [id, name] : table) {
    if (id == family) return std::string(name);
  }
  return family;
}

std::string_view required_prefix(const std::string& family) {
  if (family == "claude") return kAnthropic;
  if (family == "gemini") return kGoogle;
  return {};
}

constexpr std::string_view kTooShort =
    "That's too short to be a key. Copy the whole key with the Copy button next to it, then paste again.";

bool has_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// The guide's first page that is set, or null.
Json page(const Json* g, const char* a, const char* b) {
  if (g) {
    for (const char* k : {a, b}) {
      if (g->contains(k) && (*g)[k].is_string() && !(*g)[k].get<std::string>().empty()) return (*g)[k];
    }
  }
  return nullptr;
}

bool is_edge_char(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'`' || c == U'\u201C' || c == U'\u201D' || c == U'\u2018' ||
         c == U'\u2019' || c == U'<' || c == U'>';
}

}  // namespace

const Json& guides() {
  static const Json table = [] {
    Json t = own_guides();
    for (const auto& [id, parent] : shared_ids()) t[id] = own_guides()[parent];
    return t;
  }();
  return table;
}

const Json* guide(std::string_view provider) {
  std::string id(provider);
  for (const auto& [shared, parent] : shared_ids()) {
    if (shared == provider) id = parent;
  }
  const Json& t = own_guides();
  return t.contains(id) ? &t[id] : nullptr;
}

std::string clean(std::string_view value) {
  std::string text = base::strip(value);
  // A label word counts only when white space, ':', '=' or the end follows it.
  static const base::Regex label("(?:bearer|api[ _-]?key|key|token)(?=[\\s:=]|$)\\s*[:=]?\\s*",
                                 base::RegexFlags{true, false, false});
  if (const auto m = label.match_at_start(text)) text = text.substr(m->end());
  text = base::strip(text);
  std::u32string cps = base::decode_utf8(text);
  std::size_t a = 0;
  std::size_t b = cps.size();
  while (a < b && is_edge_char(cps[a])) ++a;
  while (b > a && is_edge_char(cps[b - 1])) --b;
  std::u32string kept;
  for (std::size_t i = a; i < b; ++i) {
    if (!base::is_unicode_space(cps[i])) kept += cps[i];
  }
  return base::encode_utf8(kept);
}

std::optional<std::string> sniff(std::string_view key) {
  for (const Shape& s : shapes()) {
    if (s.pattern.full_match(key)) return s.family;
  }
  return std::nullopt;
}

Json shape_problem(std::string_view provider, std::string_view key) {
  if (base::code_points(key) < 12) {
    Json p = Json::object();
    p["kind"] = "format";
    p["message"] = kTooShort;
    return p;
  }
  const auto got = sniff(key);
  const auto want = expected_family(provider);
  if (got && want && *got != *want) {
    Json p = Json::object();
    p["kind"] = "wrong_box";
    p["message"] = "That looks like a " + card(*got) + " key, not a " + card(*want) + " key.";
    p["fix"] = "Paste it in the " + card(*got) + " box instead, and get a " + card(*want) + " key for this one.";
    p["belongs"] = *got;
    return p;
  }
  if (!want || got || required_prefix(*want).empty()) return nullptr;
  const std::string_view prefix = required_prefix(*want);
  if (key.substr(0, prefix.size()) == prefix) return nullptr;
  Json p = Json::object();
  p["kind"] = "format";
  p["message"] = card(*want) + " keys start with " + std::string(prefix) +
                 ". This one doesn't, so it may be a different code (like a project ID or a password).";
  p["fix"] = "Open the key page again and use the Copy button next to the key.";
  return p;
}

Json explain(std::string_view provider, std::string_view message) {
  const std::string m = base::to_lower(message);
  const Json* g = guide(provider);
  Json out = Json::object();
  const auto set = [&](const char* kind, const char* fix) {
    out["kind"] = kind;
    out["fix"] = fix;
  };
  if (m.find("is not installed") != std::string::npos) {
    if (provider == "whisper_cpp") {
      set("tools",
          "Kestrio's free speech-to-text (whisper) isn't downloaded on this computer yet. Click Download whisper: "
          "it's a one-time download, no Terminal needed.");
    } else {
      set("tools", "A tool Kestrio needs isn't downloaded on this computer yet. Click Download: it's a one-time download.");
    }
    out["link"] = nullptr;
  } else if (has_any(m, {"out of credits", "credit balance", "billing", "quota"})) {
    set("credit",
        "The key works, but the account has no credit left. Add some on the billing page (a few dollars is enough), "
        "then test again.");
    out["link"] = page(g, "billing", "open");
    out["link_label"] = "Open billing";
  } else if (has_any(m, {"rejected", "invalid", "not valid", "unauthorized", "missing"})) {
    set("rejected",
        "The service didn't accept this key. It may have been copied with a piece missing, or deleted. Make a new key "
        "and paste it here.");
    out["link"] = page(g, "keys", "open");
    out["link_label"] = "Make a new key";
  } else if (m.find("too many requests") != std::string::npos) {
    set("busy", "The key is fine; the service is busy right now. Wait a minute and test again.");
  } else if (has_any(m, {"connect", "timed out", "timeout", "network", "resolve", "offline", "ssl", "certificate"})) {
    set("network",
        "Kestrio couldn't reach the service. Check the internet connection (and any VPN or firewall), then test again.");
  } else if (m.find("having trouble") != std::string::npos) {
    set("down", "The service is having problems on its side. Try again in a few minutes.");
  } else {
    set("other", "Something else went wrong. Use Get help to send this to support.");
    out["link"] = nullptr;
  }
  return out;
}

Json check(const std::string& provider, const std::string& field, const std::string& value, const KeyService& keys) {
  const std::string key = clean(value);
  if (key.empty()) {
    return Json{{"ok", false},
                {"kind", "format"},
                {"message", "Nothing was pasted."},
                {"fix", "Copy the key, click the box and paste (Cmd+V on a Mac, Ctrl+V on Windows)."}};
  }
  const Json problem = shape_problem(provider, key);
  const bool too_short = problem.is_object() && problem["kind"] == "format" && base::code_points(key) < 12;
  if (too_short || (problem.is_object() && problem["kind"] == "wrong_box")) {
    Json out = Json{{"ok", false}};
    for (const auto& [k, v] : problem.items()) out[k] = v;
    return out;
  }
  keys.save(Json{{"provider", provider}, {"field", field}, {"value", key}});
  Json result;
  try {
    result = keys.test(Json{{"id", provider}});
  } catch (const std::exception& e) {
    result = Json{{"ok", false}, {"message", e.what()}};
  }
  const auto message_of = [&]() -> std::optional<std::string> {
    if (result.is_object() && result.contains("message") && result["message"].is_string() &&
        !result["message"].get<std::string>().empty()) {
      return result["message"].get<std::string>();
    }
    return std::nullopt;
  };
  const bool ok = result.is_object() && result.contains("ok") && base::truthy(result["ok"]);
  if (ok) {
    return Json{{"ok", true}, {"kind", "ok"}, {"message", message_of().value_or("Works.")}, {"cleaned", key != value},
                {"saved", true}};
  }
  std::string message = message_of().value_or("The test failed.");
  const Json advice = explain(provider, message_of().value_or(""));
  if (problem.is_object()) message = problem["message"].get<std::string>() + " " + message;
  Json out = Json{{"ok", false}, {"saved", true}, {"message", message}};
  for (const auto& [k, v] : advice.items()) out[k] = v;
  return out;
}

}  // namespace kestrio::core::keyhelp
