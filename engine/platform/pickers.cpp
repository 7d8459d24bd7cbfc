#include "platform/pickers.hpp"

#include "base/paths.hpp"

#include <array>
#include <chrono>
#include <cstdlib>

#include "base/errors.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace kestrio::platform {

namespace {

constexpr std::array<std::pair<std::string_view, FileKind>, 4> kKinds = {{
    {"video", {"public.movie", "Video files", "*.mp4;*.mov;*.m4v;*.mkv;*.webm;*.avi", "video/*"}},
    {"audio", {"public.audio", "Audio files", "*.mp3;*.wav;*.m4a;*.aac;*.flac;*.ogg;*.aif;*.aiff", "audio/*"}},
    {"image", {"public.image", "Images", "*.jpg;*.jpeg;*.png;*.webp;*.heic", "image/*"}},
    {"any", {"public.item", "All files", "*.*", "*"}},
}};

// The chooser's answer: the lines of its output, trimmed, blank ones left out.
std::vector<std::string> answer_lines(const std::string& out) {
  std::vector<std::string> paths;
  for (const std::string& line : base::split(out, "\n")) {
    std::string path = base::strip(line);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

// How long a folder chooser may stay open before it counts as cancelled.
constexpr std::chrono::milliseconds kFolderWait{600000};

#if defined(__APPLE__)

// AppleScript string text: the prompt rule has removed double quotes; a backslash is escaped so
// it can't swallow the closing quote.
std::string applescript_text(std::string_view prompt) { return base::replace_all(prompt_text(prompt), "\\", "\\\\"); }

std::string run_chooser(const std::string& script) {
  const auto result = base::run_process({"osascript", "-e", script});
  return result.exit_code == 0 ? result.out : "";
}

std::string file_script(const FileKind& k, std::string_view prompt) {
  return "POSIX path of (choose file with prompt \"" + applescript_text(prompt) + "\" of type {\"" +
         std::string(k.type_id) + "\"})";
}

std::string media_script(std::string_view prompt) {
  return "set out to \"\"\nrepeat with f in (choose file with prompt \"" + applescript_text(prompt) +
         "\" of type {\"public.movie\", \"public.image\"} with multiple selections allowed)\n"
         "set out to out & POSIX path of f & linefeed\nend repeat\nreturn out";
}

std::string chosen_file(const FileKind& k, std::string_view prompt) {
  return base::strip(run_chooser(file_script(k, prompt)));
}

std::vector<std::string> chosen_media(std::string_view prompt) {
  return answer_lines(run_chooser(media_script(prompt)));
}

std::string chosen_folder(std::string_view prompt) {
  base::ProcessOptions options;
  options.timeout = kFolderWait;
  const auto result = base::run_process(
      {"osascript", "-e", "POSIX path of (choose folder with prompt \"" + applescript_text(prompt) + "\")"}, options);
  return result.exit_code == 0 && !result.timed_out ? base::strip(result.out) : "";
}

#elif defined(_WIN32)

// The dialog's title and filter reach PowerShell through the environment, never inside the script.
constexpr const char* kDialogScript =
    "Add-Type -AssemblyName System.Windows.Forms;"
    "$d = New-Object System.Windows.Forms.OpenFileDialog;"
    "$d.Title = $env:KESTRIO_PICK_TITLE; $d.Filter = $env:KESTRIO_PICK_FILTER;"
    "$d.Multiselect = ($env:KESTRIO_PICK_MANY -eq '1');"
    "if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { $d.FileNames -join \"`n\" }";

std::string run_dialog(std::string_view prompt, const std::string& filter, bool many) {
  base::ProcessOptions options;
  options.env["KESTRIO_PICK_TITLE"] = prompt_text(prompt);
  options.env["KESTRIO_PICK_FILTER"] = filter;
  options.env["KESTRIO_PICK_MANY"] = many ? "1" : "0";
  const auto result =
      base::run_process({"powershell", "-NoProfile", "-STA", "-NonInteractive", "-Command", kDialogScript}, options);
  return result.exit_code == 0 ? result.out : "";
}

std::string chosen_file(const FileKind& k, std::string_view prompt) {
  return base::strip(run_dialog(prompt, std::string(k.label) + "|" + std::string(k.patterns), false));
}

std::vector<std::string> chosen_media(std::string_view prompt) {
  const FileKind& v = file_kind("video");
  const FileKind& i = file_kind("image");
  const std::string filter = "Pictures and videos|" + std::string(v.patterns) + ";" + std::string(i.patterns);
  return answer_lines(run_dialog(prompt, filter, true));
}

constexpr const char* kFolderScript =
    "Add-Type -AssemblyName System.Windows.Forms;"
    "$d = New-Object System.Windows.Forms.FolderBrowserDialog;"
    "$d.Description = $env:KESTRIO_PICK_TITLE;"
    "if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { $d.SelectedPath }";

std::string chosen_folder(std::string_view prompt) {
  base::ProcessOptions options;
  options.env["KESTRIO_PICK_TITLE"] = prompt_text(prompt);
  options.timeout = kFolderWait;
  const auto result =
      base::run_process({"powershell", "-NoProfile", "-STA", "-NonInteractive", "-Command", kFolderScript}, options);
  return result.exit_code == 0 && !result.timed_out ? base::strip(result.out) : "";
}

#else

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// zenity's filter: "Label | *.mp4 *.MP4 ...", upper-case forms added since Linux names are
// case-sensitive.
std::string zenity_filter(std::string_view label, const std::vector<std::string_view>& pattern_lists) {
  std::string filter = std::string(label) + " |";
  for (std::string_view list : pattern_lists) {
    for (const std::string& p : base::split(list, ";")) filter += " " + p;
    for (const std::string& p : base::split(list, ";")) filter += " " + base::to_upper(p);
  }
  return filter;
}

// Runs zenity's file dialog; "" when the customer cancelled or the dialog could not appear.
std::string run_zenity(std::string_view prompt, std::vector<std::string> extra) {
  if (!has_display()) return "";
  if (!base::find_program("zenity")) {
    throw base::RuntimeError("No file chooser can be shown on this computer; install zenity and try again.");
  }
  std::vector<std::string> argv{"zenity", "--file-selection", "--title=" + prompt_text(prompt)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const auto result = base::run_process(argv);
  return result.exit_code == 0 ? result.out : "";
}

std::string chosen_file(const FileKind& k, std::string_view prompt) {
  std::vector<std::string> extra;
  // "All files" needs no filter (and "*.*" would hide names without a dot).
  if (k.type_id != "public.item") extra.push_back("--file-filter=" + zenity_filter(k.label, {k.patterns}));
  return base::strip(run_zenity(prompt, extra));
}

std::vector<std::string> chosen_media(std::string_view prompt) {
  const std::string filter =
      zenity_filter("Pictures and videos", {file_kind("video").patterns, file_kind("image").patterns});
  return answer_lines(run_zenity(prompt, {"--multiple", "--separator=\n", "--file-filter=" + filter}));
}

std::string chosen_folder(std::string_view prompt) {
  // Every failure of the folder chooser reads as a cancel: the screen then keeps its folder.
  if (!has_display() || !base::find_program("zenity")) return "";
  base::ProcessOptions options;
  options.timeout = kFolderWait;
  const auto result =
      base::run_process({"zenity", "--file-selection", "--directory", "--title=" + prompt_text(prompt)}, options);
  return result.exit_code == 0 && !result.timed_out ? base::strip(result.out) : "";
}

#endif

}  // namespace

const FileKind& file_kind(std::string_view kind) {
  for (const auto& [name, k] : kKinds) {
    if (name == kind) return k;
  }
  return kKinds.back().second;
}

std::string prompt_text(std::string_view prompt) {
  return base::cut_code_points(base::replace_all(prompt, "\"", "'"), 120);
}

std::string pick_file(std::string_view kind, std::string_view prompt) { return chosen_file(file_kind(kind), prompt); }

std::vector<std::string> pick_media(std::string_view prompt) { return chosen_media(prompt); }

std::optional<std::filesystem::path> pick_folder(std::string_view prompt) {
  try {
    const std::string chosen = chosen_folder(prompt);
    if (chosen.empty()) return std::nullopt;
    return base::resolve_path(chosen);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrio::platform
