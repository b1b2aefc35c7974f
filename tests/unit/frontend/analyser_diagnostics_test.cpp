// Analyser diagnostics: the listing format with and without colour, the
// summary counts and the result, message and file-name clean-up, the sort
// order, the caps, quiet runs, the options, "kestro-ignore" suppression and
// the id lookups.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "frontend/analyser_fixture.h"
#include "frontend/diagnostics.h"

namespace kestro {
namespace {

using test::AnalyserTest;
using test::AnalysisOutcome;
using test::kError;
using test::kWarning;

using AnalyserDiagnosticsTest = AnalyserTest;

// A function that declares `a` count times in one scope: count - 1 errors.
std::string Redeclarations(int count) {
  std::string text = "fn f() {\n";
  // The four blanks put `let` at column 5, which the expected listings rely on.
  for (int i = 0; i < count; i++) text += "    let a = 1;\n";
  return text + "}\n";
}

// A function whose blocks each shadow its `x`: count warnings.
std::string Shadows(int count) {
  std::string text = "fn f() {\n    let x = 1;\n";
  for (int i = 0; i < count; i++) text += "    { let x = 2; }\n";
  return text + "}\n";
}

TEST_F(AnalyserDiagnosticsTest, ListingSummaryAndResult) {
  AnalysisOutcome clean = Analyse("fn f() { return 1; }\n");
  EXPECT_TRUE(clean.ok);
  EXPECT_EQ(clean.err, "");
  EXPECT_EQ(clean.out, "");

  AnalysisOutcome both = Analyse("fn f() {\n    let x = 1;\n    { let x = 2; }\n    let x = 3;\n}\n");
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(both.err, kWarning + "t.ks:3:7: 2008: 'x' shadows declaration at line 2.\n" + kError +
                          "t.ks:4:5: 1004: Redeclaration of 'x'.\n");
  // The summary goes to standard output, apart from the listing, with errors first. A severity
  // with a zero count gets no line, as the warning-only and clean runs show.
  EXPECT_EQ(both.out, "Errors detected: 1\nWarnings detected: 1\n");

  // A warning alone never fails the analysis.
  AnalysisOutcome warned = Analyse(Shadows(1));
  EXPECT_TRUE(warned.ok);
  EXPECT_EQ(warned.out, "Warnings detected: 1\n");
}

TEST_F(AnalyserDiagnosticsTest, ColourWrapsTheLabelOnly) {
  // The flag is global and outlives this run, so it is cleared again before the comparison, where
  // a mismatch can no longer leave it set for later tests.
  ColorOutput = true;
  const std::string err = Listing("fn f() {\n    let x = 1;\n    { let x = 2; }\n    let x = 3;\n}\n");
  ColorOutput = false;
  // Code 33 turns the warning label yellow, 31 turns the error label red and 0 resets the colour
  // before the file name, so position and message stay plain.
  EXPECT_EQ(err, "\033[33m" + kWarning + "\033[0mt.ks:3:7: 2008: 'x' shadows declaration at line 2.\n" +
                     "\033[31m" + kError + "\033[0mt.ks:4:5: 1004: Redeclaration of 'x'.\n");
}

TEST_F(AnalyserDiagnosticsTest, InvalidRoot) {
  // A null root has no position to offer, so the diagnostic is placed at 0:0.
  AnalysisOutcome none = AnalyseTree(nullptr, "");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.err, kError + "t.ks:0:0: 1006: Invalid AST root.\n");
  // A root that is not a block is reported at its position.
  AstNode* literal = NewAstNode(AST_LITERAL);
  literal->line = 3;
  literal->column = 4;
  // With null for both trailing arguments the listing shows `<source>` in place of a file name,
  // while the call above, which leaves them out, shows t.ks.
  AnalysisOutcome wrong = AnalyseTree(literal, "", nullptr, nullptr);
  FreeAst(literal);
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.err, kError + "<source>:3:4: 1006: Invalid AST root.\n");
}

// Records diagnostics at hand-made nodes inside a context of its own.
class DiagnosticRecordTest : public AnalyserTest {
 protected:
  // ReportError and ReportWarning find their target through the global context pointer, so
  // pointing it at context_ lets the tests call them without running an analysis. The context is
  // zeroed before its name and options are set, as the reverse order would wipe both. The counters
  // are global too and start at zero here because a test below compares their absolute values.
  void SetUp() override {
    AnalyserTest::SetUp();
    options_ = DefaultAnalysisOptions();
    std::memset(&context_, 0, sizeof context_);
    context_.file_name = "f.ks";
    context_.options = &options_;
    g_diagnostic_context = &context_;
    g_analysis_error_count = 0;
    g_analysis_warning_count = 0;
  }
  void TearDown() override {
    // context_ is a member of the fixture and dies with it, so the global pointer must be cleared
    // before then.
    g_diagnostic_context = nullptr;
    AnalyserTest::TearDown();
  }
  // Builds a node that carries only a position. It lives on the stack of the test and needs no
  // FreeAst.
  AstNode At(uint32_t line, uint32_t column) {
    AstNode node;
    std::memset(&node, 0, sizeof node);
    node.line = line;
    node.column = column;
    return node;
  }
  // Returns what PrintDiagnostics writes to standard error. Printing also empties the context, so
  // a second call without new reports would have nothing to show.
  std::string Print() {
    ::testing::internal::CaptureStderr();
    PrintDiagnostics(&context_);
    return ::testing::internal::GetCapturedStderr();
  }
  AnalysisOptions options_;
  DiagnosticContext context_;
};

// The sort keys are line, column, code, message text and finally the order of reporting. Numbering
// the reports from 0, the listing comes out as 7, 6, 4, 1, 2, 0, 3, 5: the report without a node
// sorts first at 0:0, code 1004 precedes 1006 at the same place, and "first text" precedes "second
// text" although it was reported later. The two equal warnings are both kept.
TEST_F(DiagnosticRecordTest, SortedByPositionCodeTextThenOrder) {
  AstNode a = At(2, 5), b = At(2, 1), c = At(1, 9);
  ReportError(&a, 1006, "second text\n");
  ReportError(&a, 1004, "later code first\n");
  ReportError(&a, 1006, "first text\n");
  ReportWarning(&a, 2008, "same %s\n", "twice");
  ReportError(&b, 1006, "column one\n");
  ReportWarning(&a, 2008, "same %s\n", "twice");
  ReportError(&c, 1003, "line one\n");
  ReportError(nullptr, 1012, "no node\n");
  EXPECT_EQ(context_.record_count, 8u);
  EXPECT_EQ(context_.records[7].sequence, 7u);
  EXPECT_EQ(Print(), kError + "f.ks:0:0: 1012: no node\n" + kError + "f.ks:1:9: 1003: line one\n" + kError +
                         "f.ks:2:1: 1006: column one\n" + kError + "f.ks:2:5: 1004: later code first\n" + kError +
                         "f.ks:2:5: 1006: first text\n" + kError + "f.ks:2:5: 1006: second text\n" + kWarning +
                         "f.ks:2:5: 2008: same twice\n" + kWarning + "f.ks:2:5: 2008: same twice\n");
  EXPECT_EQ(context_.record_count, 0u);
  EXPECT_EQ(context_.records, nullptr);
}

TEST_F(DiagnosticRecordTest, TieOnEverythingButOrderKeepsTheReportOrder) {
  // Both records share the same message pointer, so only the sequence can separate them. They stay
  // outside any context, which keeps the string literal away from code that releases records.
  DiagnosticRecord x{SEVERITY_ERROR, 1004, 1, 1, 1, 2, 0, const_cast<char*>("m")};
  DiagnosticRecord y = x;
  y.sequence = 1;
  // With the sequence as last key, distinct reports do not compare equal, so the result is the
  // same even under a sort that is not stable. A record compared with itself must still give 0.
  EXPECT_LT(CompareDiagnostics(&x, &y), 0);
  EXPECT_GT(CompareDiagnostics(&y, &x), 0);
  EXPECT_EQ(CompareDiagnostics(&x, &x), 0);
}

TEST_F(DiagnosticRecordTest, MessageAndFileNameCleanUp) {
  AstNode n = At(1, 1);
  // Control characters are written as \x and two hex digits, so a tab becomes \x09 and a message
  // cannot break the one-line format. Line ends at the tail are removed instead, however many
  // there are: here two CR LF pairs and the final newline all vanish.
  ReportError(&n, 1003, "'%s' is not defined.%s\n", "a\tb\x7f\x01", "\r\n\r\n");
  // A message is cut to 511 characters, so 89 of these 600 are lost.
  ReportError(&n, 1004, "%s", std::string(600, 'z').c_str());
  // Bytes of 0x80 and above pass unchanged.
  ReportError(&n, 1005, "caf\xC3\xA9\n");
  // The name is replaced after the reports were made and still shows up in the listing, so it is
  // read when printing. It gets the same escaping as the messages.
  context_.file_name = "dir\nname.ks";
  EXPECT_EQ(Print(), kError + "dir\\x0Aname.ks:1:1: 1003: 'a\\x09b\\x7F\\x01' is not defined.\n" + kError +
                         "dir\\x0Aname.ks:1:1: 1004: " + std::string(511, 'z') + "\n" + kError +
                         "dir\\x0Aname.ks:1:1: 1005: caf\xC3\xA9\n");
}

// Each switch is tried with the earlier ones unable to explain the drop. In the masks, bit n
// stands for code 2000 + n, so bit 8 covers 2008 but not 2002, and the 2002 report is dropped by
// float_eq_warning alone.
TEST_F(DiagnosticRecordTest, WarningOptionsDropBeforeCounting) {
  AstNode n = At(4, 2);
  options_.warnings_enabled = 0;
  ReportWarning(&n, 2008, "dropped\n");
  options_.warnings_enabled = 1;
  options_.disabled_warnings = uint64_t(1) << 8;
  ReportWarning(&n, 2008, "dropped\n");
  options_.float_eq_warning = 0;
  ReportWarning(&n, 2002, "dropped\n");
  EXPECT_EQ(g_analysis_warning_count, 0u);
  EXPECT_EQ(context_.record_count, 0u);
  // A promoted warning is counted as promoted and still listed.
  options_.error_warnings = uint64_t(1) << 6;
  ReportWarning(&n, 2006, "kept\n");
  EXPECT_EQ(context_.promoted_warnings, 1u);
  EXPECT_EQ(g_analysis_warning_count, 1u);
  EXPECT_EQ(Print(), kWarning + "f.ks:4:2: 2006: kept\n");
}

// Two limits meet here. Analysis stops at 150 errors and says so ahead of the listing, and the
// listing then prints only the first 100, leaving 150 - 100 = 50 as suppressed. The result and the
// summary still count all 150.
TEST_F(AnalyserDiagnosticsTest, HundredFiftyErrorsInOnePass) {
  AnalysisOutcome outcome = Analyse(Redeclarations(151));
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.errors, 150u);
  EXPECT_EQ(outcome.out, "Errors detected: 150\n");
  std::string expected = "Too many errors, stopping analysis.\n";
  for (int i = 0; i < 100; i++) {
    expected += kError + "t.ks:" + std::to_string(i + 3) + ":5: 1004: Redeclaration of 'a'.\n";
  }
  expected += "Too many errors; 50 further diagnostic(s) suppressed.\n";
  EXPECT_EQ(outcome.err, expected);
}

TEST_F(AnalyserDiagnosticsTest, TwoHundredFiftyWarnings) {
  AnalysisOutcome outcome = Analyse(Shadows(250));
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.warnings, 250u);
  EXPECT_EQ(outcome.out, "Warnings detected: 250\n");
  const std::string last = kWarning + "t.ks:202:7: 2008: 'x' shadows declaration at line 2.\n" +
                           "Too many warnings; 50 further warning(s) suppressed.\n";
  // Without this check a shorter output would make the subtraction below wrap round, and substr
  // would throw instead of giving a readable failure.
  ASSERT_GE(outcome.err.size(), last.size());
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - last.size()), last);
  EXPECT_EQ(outcome.err.find("t.ks:203:"), std::string::npos);
}

TEST_F(AnalyserDiagnosticsTest, QuietRunsPrintNothingButStillCount) {
  // All three runs finish before the flag is cleared, and the checks follow after that. The 151
  // declarations also cover the message about stopping, which is silenced like the listing.
  QuietDiagnostics = true;
  AnalysisOutcome failed = Analyse(Redeclarations(151));
  AnalysisOutcome warned = Analyse(Shadows(3));
  AnalysisOptions werror = FocusedOptions();
  werror.warnings_as_errors = 1;
  AnalysisOutcome promoted = Analyse(Shadows(3), &werror);
  QuietDiagnostics = false;
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.errors, 150u);
  EXPECT_EQ(failed.err, "");
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(warned.ok);
  EXPECT_EQ(warned.warnings, 3u);
  EXPECT_EQ(warned.err + warned.out, "");
  EXPECT_FALSE(promoted.ok);
  // Promoted warnings still fail the analysis in a quiet run, although nothing tells the user why.
  EXPECT_EQ(promoted.err + promoted.out, "");
}

TEST_F(AnalyserDiagnosticsTest, WarningsAsErrors) {
  AnalysisOptions all = FocusedOptions();
  all.warnings_as_errors = 1;
  // Promotion changes the result and adds a closing line, but the diagnostics keep their warning
  // label and are still summed up as warnings.
  AnalysisOutcome outcome = Analyse(Shadows(2), &all);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.err, kWarning + "t.ks:3:7: 2008: 'x' shadows declaration at line 2.\n" + kWarning +
                             "t.ks:4:7: 2008: 'x' shadows declaration at line 2.\n" +
                             "2 warning(s) treated as errors (-Werror).\n");
  EXPECT_EQ(outcome.out, "Warnings detected: 2\n");

  AnalysisOptions one = FocusedOptions();
  // Bit 8 selects code 2008 alone. The closing line then names the -Werror=<name> form, so the two
  // switches can be told apart in the output.
  one.error_warnings = uint64_t(1) << 8;
  outcome = Analyse(Shadows(2), &one);
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.err.find("\n2 warning(s) treated as errors (-Werror=<name>).\n"), std::string::npos);

  // Promoting a warning that does not occur changes nothing.
  one.error_warnings = uint64_t(1) << 6;
  EXPECT_TRUE(Analyse(Shadows(2), &one).ok);
  // Neither does either switch when there are no warnings.
  EXPECT_TRUE(Analyse("fn f() { return 1; }\n", &all).ok);
}

TEST_F(AnalyserDiagnosticsTest, WarningSwitches) {
  AnalysisOptions off = FocusedOptions();
  off.warnings_enabled = 0;
  AnalysisOutcome outcome = Analyse(Shadows(2), &off);
  EXPECT_EQ(outcome.err + outcome.out, "");
  // Warnings switched off are dropped before they are counted, unlike in a quiet run, where the
  // count remains.
  EXPECT_EQ(outcome.warnings, 0u);
  AnalysisOptions disabled = FocusedOptions();
  ASSERT_EQ(DisableWarning(&disabled, "shadowed-variable"), 1);
  // Bit 8 is 2008 - 2000. The expected mask also contains bit 0, which belongs to code 2000.
  EXPECT_EQ(disabled.disabled_warnings, (uint64_t(1) << 8) | 1u);
  EXPECT_EQ(Listing(Shadows(2), &disabled), "");
}

// Each case: source lines 3 and 2 of a function whose line 1 declares x,
// and the warnings left. Line 3 holds an unreachable-code warning (the
// block) and a shadowing warning (the `let` inside it).
struct SuppressionCase {
  const char* name;
  const char* line3;
  const char* line2;
  std::string expected;
};

TEST_F(AnalyserDiagnosticsTest, SuppressionComments) {
  const std::string unreachable = kWarning + "t.ks:3:15: 2006: Unreachable code.\n";
  const std::string shadow = kWarning + "t.ks:3:17: 2008: 'x' shadows declaration at line 1.\n";
  const SuppressionCase cases[] = {
      {"none", "    return 1; { let x = 2; }", "", unreachable + shadow},
      {"same line", "    return 1; { let x = 2; } // kestro-ignore", "", ""},
      {"same line, other line untouched", "    return 1; { let x = 2; }", "    // x kestro-ignore",
       unreachable + shadow},
      {"next line", "    return 1; { let x = 2; }", "    // kestro-ignore", ""},
      {"next line with tabs and slashes", "    return 1; { let x = 2; }", "\t///kestro-ignore", ""},
      {"code list by id and number", "    return 1; { let x = 2; }", "    // kestro-ignore[unreachable-code,2019]",
       shadow},
      {"code list on the same line", "    return 1; { let x = 2; } // kestro-ignore[shadowed-variable]", "",
       unreachable},
      {"list with blanks and both codes", "    return 1; { let x = 2; }", "  //kestro-ignore[ 2006 , 2008 ]", ""},
      {"blank before the list suppresses all", "    return 1; { let x = 2; } // kestro-ignore [2019]", "", ""},
      {"error code only: nothing", "    return 1; { let x = 2; } // kestro-ignore[type-error]", "",
       unreachable + shadow},
      {"unknown ids only: nothing", "    return 1; { let x = 2; } // kestro-ignore[nope, 2005, 12abc]", "",
       unreachable + shadow},
      {"unterminated list", "    return 1; { let x = 2; } // kestro-ignore[2008", "", unreachable},
      {"keyword inside a string", "    return 1; { let x = \"kestro-ignore\"; }", "", ""},
  };
  for (const SuppressionCase& c : cases) {
    const std::string program = std::string("fn f() { let x = 1;\n") + c.line2 + "\n" + c.line3 + "\n}\n";
    EXPECT_EQ(Listing(program), c.expected) << c.name;
  }
}

TEST_F(AnalyserDiagnosticsTest, SuppressionNeverSilencesErrors) {
  EXPECT_EQ(Listing("fn f() {\n    let a = 1; let a = 2; // kestro-ignore\n}\n"),
            kError + "t.ks:2:16: 1004: Redeclaration of 'a'.\n");
  EXPECT_EQ(Listing("fn f() {\n    // kestro-ignore[redeclaration]\n    let a = 1; let a = 2;\n}\n"),
            kError + "t.ks:3:16: 1004: Redeclaration of 'a'.\n");
}

TEST_F(AnalyserDiagnosticsTest, SuppressionEntriesAsCollected) {
  DiagnosticContext context;
  std::memset(&context, 0, sizeof context);
  CollectSuppressions(&context, "a; // kestro-ignore\n// kestro-ignore[self-assign, 1000, x]\n\r\n"
                                "b; // kestro-ignore[]\nkestro-ignore[2000,2020]");
  ASSERT_EQ(context.suppression_count, 4u);
  EXPECT_EQ(context.suppressions[0].line, 1u);
  EXPECT_EQ(context.suppressions[0].code, 0u);
  EXPECT_EQ(context.suppressions[1].line, 3u);
  EXPECT_EQ(context.suppressions[1].code, 2019u);
  EXPECT_EQ(context.suppressions[2].line, 6u);
  EXPECT_EQ(context.suppressions[2].code, 2000u);
  EXPECT_EQ(context.suppressions[3].line, 6u);
  EXPECT_EQ(context.suppressions[3].code, 2020u);
  // The array belongs to the context's owner and is released with free; a context filled by hand
  // has nobody else to do it.
  std::free(context.suppressions);
}

// Numbers may have leading blanks or a plus sign, but not a minus or anything after the digits,
// and names must match in case. A number must also be in the catalogue, which has no 2005 or 1008.
// The value 4294969315 is 2^32 + 2019, so it would pass as 2019 if it were cut to 32 bits before
// the check.
TEST(DiagnosticIds, ParseNameAndDisable) {
  const struct {
    const char* text;
    int32_t code;
  } cases[] = {
      {"self-assign", 2019}, {"2019", 2019},        {"  2019", 2019},    {"+2019", 2019},
      {"type-error", 1000},  {"division-by-zero", 1017}, {"1017", 1017}, {"2005", -1},
      {"1008", -1},          {"12abc", -1},         {"2019 ", -1},       {"-2019", -1},
      {"0", -1},             {"", -1},              {"Self-Assign", -1}, {"99999999999999999999", -1},
      {"4294969315", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDiagnosticId(c.text), c.code) << c.text;
  EXPECT_EQ(ParseDiagnosticId(nullptr), -1);
  // A new catalogue entry is checked here without further work: its id must lead to its code and
  // back, which fails if two codes share an id, and its severity must agree with the split at
  // 2000.
  for (const DiagnosticInfo& info : DiagnosticCatalogue) {
    EXPECT_EQ(ParseDiagnosticId(info.id), static_cast<int32_t>(info.code));
    EXPECT_STREQ(DiagnosticIdName(info.code), info.id);
    EXPECT_EQ(info.severity, info.code < 2000 ? SEVERITY_ERROR : SEVERITY_WARNING);
  }
  EXPECT_EQ(DiagnosticIdName(2005), nullptr);

  AnalysisOptions options = DefaultAnalysisOptions();
  // Error codes, unknown codes and null are refused with 0 and leave the mask untouched.
  EXPECT_EQ(DisableWarning(&options, "type-error"), 0);
  EXPECT_EQ(DisableWarning(&options, "2005"), 0);
  EXPECT_EQ(DisableWarning(&options, nullptr), 0);
  EXPECT_EQ(options.disabled_warnings, 0u);
  EXPECT_EQ(DisableWarning(&options, "2020"), 1);
  EXPECT_EQ(DisableWarning(&options, "unused-symbol"), 1);
  // Calls add to the mask instead of replacing it, so the bit from the first call is still set
  // after the second.
  EXPECT_EQ(options.disabled_warnings, (uint64_t(1) << 20) | 1u);
}

// DiagnosticRecordTest starts from these defaults, so a change here can also alter which of its
// warnings are recorded.
TEST(DiagnosticIds, DefaultOptions) {
  const AnalysisOptions options = DefaultAnalysisOptions();
  EXPECT_EQ(options.warnings_enabled, 1u);
  EXPECT_EQ(options.float_eq_warning, 1u);
  EXPECT_EQ(options.require_entry, 1u);
  EXPECT_EQ(options.warnings_as_errors, 0u);
  EXPECT_EQ(options.disabled_warnings, 0u);
  EXPECT_EQ(options.error_warnings, 0u);
}

}  // namespace
}  // namespace kestro
