#pragma once
// Script files as customers bring them, made at test time: a Word document written with libzip
// and a web page shaped like a Google Docs export.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrio::testing {

// A paragraph of a Word document: its style id ("" for none, "Heading1", "Title" ...) and its runs
// of text; a run "\t" is a tab, a run "\n" a line break.
struct DocxParagraph {
  std::string style;
  std::vector<std::string> runs;
};

// Writes a .docx holding [Content_Types].xml and word/document.xml with these paragraphs.
void write_docx(const std::filesystem::path& path, const std::vector<DocxParagraph>& paragraphs);

// A page as Google Docs exports a document: a style sheet in the head, each paragraph a <p> of
// <span>s with classes, headings as <h1>/<h2>, entities for quotes and spaces.
std::string google_docs_html(const std::vector<DocxParagraph>& paragraphs);

}  // namespace kestrio::testing
