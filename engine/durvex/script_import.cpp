// Script files into script text: plain text through a chain of encodings, Word documents through
// their word/document.xml, web pages through an HTML5 parser.
#include <gumbo.h>
#include <pugixml.hpp>
#include <zip.h>

#include <array>
#include <memory>

#include "base/atomic_file.hpp"
#include "base/charset.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::script {

namespace fs = std::filesystem;

namespace {

// The WordprocessingML main namespace (transitional).
constexpr const char* W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// UTF-16 after a byte-order mark; a text that isn't valid UTF-16 is refused, not guessed at.
std::string decode_utf16(std::string_view bytes, bool little) {
  if (bytes.size() % 2 != 0) throw base::ValueError("The file isn't valid UTF-16 text: its length is odd.");
  std::u32string out;
  const auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(little ? (a | (b << 8)) : ((a << 8) | b));
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) throw base::ValueError("The file isn't valid UTF-16 text: it ends inside a character.");
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) throw base::ValueError("The file isn't valid UTF-16 text.");
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw base::ValueError("The file isn't valid UTF-16 text.");
    } else {
      out.push_back(u);
    }
  }
  return base::encode_utf8(out);
}

std::string decode_plain(const std::string& bytes) {
  if (bytes.size() >= 2) {
    const auto a = static_cast<unsigned char>(bytes[0]);
    const auto b = static_cast<unsigned char>(bytes[1]);
    if (a == 0xFF && b == 0xFE) return decode_utf16(std::string_view(bytes).substr(2), true);
    if (a == 0xFE && b == 0xFF) return decode_utf16(std::string_view(bytes).substr(2), false);
  }
  if (base::valid_utf8(bytes)) return bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes;
  // Windows-1252 leaves five byte values undefined; a file holding one of them is no such text.
  if (bytes.find_first_of(std::string("\x81\x8D\x8F\x90\x9D", 5)) == std::string::npos) {
    if (auto text = base::decode_charset(bytes, "WINDOWS-1252")) return *text;
  }
  return base::decode_utf8_lossy(bytes);
}

// The namespace a qualified name's prefix stands for at `node`, from the xmlns declarations in
// scope ("" for none).
std::string namespace_of(pugi::xml_node node, const std::string& prefix) {
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (const auto a = n.attribute(attr.c_str())) return a.value();
  }
  return "";
}

// The local name of `node` when it lies in the WordprocessingML namespace, else "".
std::string w_name(pugi::xml_node node) {
  if (node.type() != pugi::node_element) return "";
  const std::string name = node.name();
  const std::size_t colon = name.find(':');
  const std::string prefix = colon == std::string::npos ? "" : name.substr(0, colon);
  if (namespace_of(node, prefix) != W) return "";
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// The value of a WordprocessingML attribute `local` of `node`, or "".
std::string w_attr(pugi::xml_node node, const char* local) {
  for (const auto a : node.attributes()) {
    const std::string name = a.name();
    const std::size_t colon = name.find(':');
    if (colon == std::string::npos || name.substr(colon + 1) != local) continue;
    if (namespace_of(node, name.substr(0, colon)) == W) return a.value();
  }
  return "";
}

std::string paragraph_style(pugi::xml_node p) {
  for (const auto ppr : p.children()) {
    if (w_name(ppr) != "pPr") continue;
    for (const auto style : ppr.children()) {
      if (w_name(style) == "pStyle") return w_attr(style, "val");
    }
    return "";
  }
  return "";
}

// The pieces of text of every element below `node`, in document order.
void paragraph_text(pugi::xml_node node, std::string& out) {
  for (const auto child : node.children()) {
    const std::string name = w_name(child);
    if (name == "t") {
      for (const auto part : child.children()) {
        if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) out += part.value();
      }
    } else if (name == "tab") {
      out += ' ';
    } else if (name == "br" || name == "cr") {
      out += '\n';
    }
    paragraph_text(child, out);
  }
}

void docx_paragraphs(pugi::xml_node node, std::vector<std::string>& lines) {
  for (const auto child : node.children()) {
    if (w_name(child) == "p") {
      std::string text;
      paragraph_text(child, text);
      text = base::strip(text);
      const std::string style = base::to_lower(paragraph_style(child));
      if (!text.empty() && (style.rfind("heading", 0) == 0 || style.rfind("title", 0) == 0)) text = "# " + text;
      lines.push_back(text);
    }
    docx_paragraphs(child, lines);
  }
}

std::string docx_member(const fs::path& path) {
  int err = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(path.c_str(), ZIP_RDONLY, &err), &zip_discard);
  if (!archive) throw base::ValueError("That Word file can't be opened: it isn't a .docx document.");
  zip_stat_t st;
  if (zip_stat(archive.get(), "word/document.xml", 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    throw base::ValueError("That Word file has no document text (word/document.xml is missing).");
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(archive.get(), "word/document.xml", 0), &zip_fclose);
  if (!file) throw base::ValueError("That Word file's document text can't be read.");
  std::string xml;
  std::array<char, 64 * 1024> buf{};
  while (true) {
    const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
    if (n < 0) throw base::ValueError("That Word file's document text can't be read.");
    if (n == 0) break;
    xml.append(buf.data(), static_cast<std::size_t>(n));
  }
  return xml;
}

// ---- web pages ----

bool is_block_end(GumboTag tag) { return tag == GUMBO_TAG_P || tag == GUMBO_TAG_DIV || tag == GUMBO_TAG_LI; }

bool is_heading(GumboTag tag) {
  return tag == GUMBO_TAG_H1 || tag == GUMBO_TAG_H2 || tag == GUMBO_TAG_H3 || tag == GUMBO_TAG_H4 ||
         tag == GUMBO_TAG_H5 || tag == GUMBO_TAG_H6;
}

// The words below `node` without any markup (a heading's line).
void plain_text(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboTag tag = node->v.element.tag;
  if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE) return;
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) plain_text(static_cast<const GumboNode*>(kids.data[i]), out);
}

void page_text(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out += node->v.text.text;
      return;
    case GUMBO_NODE_DOCUMENT: {
      const GumboVector& kids = node->v.document.children;
      for (unsigned i = 0; i < kids.length; ++i) page_text(static_cast<const GumboNode*>(kids.data[i]), out);
      return;
    }
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      break;
    default:
      return;  // comments
  }
  const GumboTag tag = node->v.element.tag;
  if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE) return;
  if (tag == GUMBO_TAG_BR) {
    out += '\n';
    return;
  }
  if (is_heading(tag)) {
    out += "\n# ";
    plain_text(node, out);
    out += '\n';
    return;
  }
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) page_text(static_cast<const GumboNode*>(kids.data[i]), out);
  if (is_block_end(tag)) out += "\n\n";
}

}  // namespace

std::string suffix_of(const std::string& file_name) {
  const std::string name = file_name.substr(file_name.find_last_of("/\\") == std::string::npos
                                                ? 0
                                                : file_name.find_last_of("/\\") + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return base::to_lower(name.substr(dot));
}

bool importable_suffix(const std::string& s) {
  return s == ".docx" || s == ".html" || s == ".htm" || s == ".txt" || s == ".md" || s == ".markdown" ||
         s == ".text" || s.empty();
}

std::string read_file(const fs::path& path) {
  const std::string suffix = suffix_of(path.filename().string());
  if (!importable_suffix(suffix)) {
    throw base::ValueError("Can't import " + suffix + " files. Use .txt, .md, .docx or a Google Doc export.");
  }
  if (suffix == ".docx") return read_docx(path);
  const std::string bytes = base::read_file_or_throw(path);
  if (suffix == ".html" || suffix == ".htm") {
    std::string text = base::decode_utf8_lossy(bytes);
    text = base::replace_all(base::replace_all(text, "\r\n", "\n"), "\r", "\n");
    return html_to_text(text);
  }
  return decode_plain(bytes);
}

std::string read_docx(const fs::path& path) {
  const std::string xml = docx_member(path);
  pugi::xml_document doc;
  // Blank-only text runs are words' spaces: they must be kept.
  const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) throw base::ValueError(std::string("That Word file's document text isn't valid XML: ") + parsed.description() + ".");
  std::vector<std::string> lines;
  docx_paragraphs(doc, lines);
  return base::join(lines, "\n");
}

std::string html_to_text(const std::string& html) {
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> out(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  std::string text;
  page_text(out->document, text);
  return text;
}

Script import_script(const std::optional<std::string>& text, const std::optional<fs::path>& path,
                     ParseOptions options) {
  std::optional<std::string> body = text;
  if (path && !path->empty()) {
    body = read_file(*path);
    if (options.title.empty()) {
      std::string stem = path->filename().string();
      const std::string suffix = suffix_of(stem);
      stem.resize(stem.size() - suffix.size());
      options.title = base::replace_all(stem, "_", " ");
    }
  }
  if (!body || base::strip(*body).empty()) throw base::ValueError("The script is empty.");
  return parse(*body, options);
}

}  // namespace kestrio::durvex::script
