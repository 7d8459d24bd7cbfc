#include "support/script_files.hpp"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kestrio::testing {

namespace {

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void add_member(zip_t* z, const char* name, const std::string& content) {
  // libzip reads the buffer when the archive is closed, so it must own a copy.
  void* copy = std::malloc(content.size());
  std::memcpy(copy, content.data(), content.size());
  zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
  if (!src || zip_file_add(z, name, src, ZIP_FL_OVERWRITE) < 0) {
    if (src) zip_source_free(src);
    throw std::runtime_error(std::string("can't add ") + name);
  }
}

}  // namespace

void write_docx(const std::filesystem::path& path, const std::vector<DocxParagraph>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) {
    body += "<w:p>";
    if (!p.style.empty()) body += "<w:pPr><w:pStyle w:val=\"" + p.style + "\"/></w:pPr>";
    for (const std::string& run : p.runs) {
      if (run == "\t") {
        body += "<w:r><w:tab/></w:r>";
      } else if (run == "\n") {
        body += "<w:r><w:br/></w:r>";
      } else {
        body += "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + xml_escape(run) + "</w:t></w:r>";
      }
    }
    body += "</w:p>";
  }
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>" +
      body + "<w:sectPr/></w:body></w:document>";
  const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("can't make " + path.string());
  add_member(z, "[Content_Types].xml", types);
  add_member(z, "word/document.xml", document);
  if (zip_close(z) != 0) throw std::runtime_error("can't write " + path.string());
}

std::string google_docs_html(const std::vector<DocxParagraph>& paragraphs) {
  std::string html =
      "<html><head><meta content=\"text/html; charset=UTF-8\" http-equiv=\"content-type\"><style "
      "type=\"text/css\">.c1{font-weight:700}.c2{color:#000000}p{margin:0}</style></head>"
      "<body class=\"c2 doc-content\">";
  for (const auto& p : paragraphs) {
    const bool heading = p.style.rfind("Heading", 0) == 0 || p.style == "Title";
    html += heading ? "<h1 class=\"c1\" id=\"h.x1\">" : "<p class=\"c2\">";
    for (const std::string& run : p.runs) {
      if (run == "\n") {
        html += "<br>";
        continue;
      }
      std::string escaped;
      for (char c : run == "\t" ? std::string(" ") : run) {
        if (c == '\'') {
          escaped += "&#39;";
        } else if (c == '&') {
          escaped += "&amp;";
        } else {
          escaped += c;
        }
      }
      html += "<span class=\"c1\">" + escaped + "</span>";
    }
    html += heading ? "</h1>" : "</p>";
  }
  return html + "</body></html>";
}

}  // namespace kestrio::testing
