// A fixture that parses a text and runs the static analyser over it,
// capturing what the analysis writes to both standard streams.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frontend/analyser.h"
#include "frontend/ast.h"
#include "frontend/ast_printer.h"
#include "frontend/parser.h"

namespace kestro::test {

inline const std::string kError = "\xE2\x9D\x8C Error: ";
inline const std::string kWarning = "\xE2\x9A\xA0\xEF\xB8\x8F Warning: ";

// One row of a table of programs and the listing each must give.
struct ListingCase {
  const char* name;
  std::string source;
  std::string listing;
};

struct AnalysisOutcome {
  std::string out;  // standard output: the summary counts
  std::string err;  // standard error: the listing
  bool ok;
  uint32_t errors;
  uint32_t warnings;
};

class AnalyserTest : public ParserTest {
 protected:
  // Parses the text (a module unless `script`), which must parse cleanly.
  AstNode* ParseClean(const std::string& text, bool script = false) {
    ParserState state = {};
    InitParser(&state, text.c_str(), "t.ks");
    AstNode* root = script ? ParseMainScript(&state) : ParseModule(&state);
    EXPECT_FALSE(state.had_error) << text;
    FreeParser(&state);
    return root;
  }

  // The options of the tables that look at one check at a time: no entry
  // point needed and unused names not reported (the usage tests turn both
  // on themselves).
  static AnalysisOptions FocusedOptions() {
    AnalysisOptions options = DefaultAnalysisOptions();
    options.require_entry = 0;
    options.disabled_warnings |= 1u;
    return options;
  }

  // Runs the analysis over an already parsed tree of `text` (with the
  // focused options when none are given).
  AnalysisOutcome AnalyseTree(AstNode* root, const std::string& text, const AnalysisOptions* options = nullptr,
                              const char* file = "t.ks") {
    const AnalysisOptions focused = FocusedOptions();
    if (!options) options = &focused;
    SetAnalysisSourceText(text.c_str());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    AnalysisOutcome outcome;
    outcome.ok = RunStaticAnalysis(root, file, options);
    outcome.err = ::testing::internal::GetCapturedStderr();
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.errors = g_analysis_error_count;
    outcome.warnings = g_analysis_warning_count;
    SetAnalysisSourceText(nullptr);
    return outcome;
  }

  AnalysisOutcome Analyse(const std::string& text, const AnalysisOptions* options = nullptr, bool script = false,
                          const char* file = "t.ks") {
    AstNode* root = ParseClean(text, script);
    AnalysisOutcome outcome = AnalyseTree(root, text, options, file);
    FreeAst(root);
    return outcome;
  }

  // The listing alone.
  std::string Listing(const std::string& text, const AnalysisOptions* options = nullptr) {
    return Analyse(text, options).err;
  }
};

}  // namespace kestro::test
