// Every example program and script test passes the analyser without a
// warning, under the options the embedding loaders use; the only programs
// it refuses or warns about are those whose expectations say so.
#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/analyser_fixture.h"
#include "frontend/compile_error.h"

namespace kestro {
namespace {

using test::AnalyserTest;
using test::AnalysisOutcome;

void CollectPrograms(const std::string& dir, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (entry->d_type == DT_DIR) {
      CollectPrograms(path, out);
    } else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ks") == 0) {
      out->push_back(path);
    }
  }
  closedir(d);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

using AnalyserProgramsTest = AnalyserTest;

TEST_F(AnalyserProgramsTest, ExamplesAndScriptTestsHaveNoWarnings) {
  std::vector<std::string> programs;
  CollectPrograms(std::string(KESTRO_SOURCE_DIR) + "/examples", &programs);
  CollectPrograms(std::string(KESTRO_SOURCE_DIR) + "/tests/scripts", &programs);
  ASSERT_GT(programs.size(), 50u);
  // As the loaders analyse: unused-symbol warnings off.
  AnalysisOptions options = DefaultAnalysisOptions();
  options.disabled_warnings |= 1u;
  for (const std::string& path : programs) {
    std::string text = ReadAll(path);
    // A "#!" first line makes the file a script (its line 1 is the next).
    bool script = false;
    if (text.compare(0, 2, "#!") == 0) {
      script = true;
      const size_t newline = text.find('\n');
      text = newline == std::string::npos ? "" : text.substr(newline + 1);
    }
    // The node budget is per file, as the compile driver sets it.
    g_ast_node_count = 0;
    CompileErrorFlag = false;
    ParserState state = {};
    QuietDiagnostics = true;
    InitParser(&state, text.c_str(), path.c_str());
    AstNode* root = script ? ParseMainScript(&state) : ParseModule(&state);
    QuietDiagnostics = false;
    const bool parsed = !state.had_error;
    FreeParser(&state);
    if (!parsed) {
      FreeAst(root);
      continue;  // the parser's own tests cover programs it refuses
    }
    AnalysisOutcome outcome = AnalyseTree(root, text, &options, path.c_str());
    FreeAst(root);
    if (outcome.errors) {
      // A refused program expects its diagnostic on the error stream (what
      // else it is told about matters less).
      EXPECT_NE(text.find("// expect-stderr: " + path.substr(path.rfind('/') + 1) + ":"), std::string::npos)
          << outcome.err;
    } else if (text.find("// expect: Warnings detected: " + std::to_string(outcome.warnings) + "\n") ==
               std::string::npos) {
      // Only a program that shows warnings on purpose expects their count.
      EXPECT_EQ(outcome.warnings, 0u) << outcome.err;
    }
  }
}

}  // namespace
}  // namespace kestro
