// Test support: prints a syntax tree as one S-expression line, optionally
// with every node's position ("@line:column-end_line:end_column"), so that
// parser tests can compare whole trees against expected text.
//
// Forms: identifiers print bare; literals as 42, f:1.5, c:x, "text", true,
// nil; operators by their spelling, (- a b), (pre- x), (post++ x);
// assignment (= target value) with ":used" when its value is used; the
// other kinds by a lower-case word of their own, (call f a b), (. obj name),
// (if c then else).
//
// ParserTest below is the fixture of the parser tests: it parses a text in
// module or script mode with colour off, capturing the diagnostics printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/log.h"
#include "frontend/ast.h"
#include "frontend/compile_error.h"
#include "frontend/parser.h"
#include "frontend/token.h"
#include "support/heap_fixture.h"

namespace kestro::test {

// Maps an operator token to the text used as the head of its node. The approximate operator prints
// as a plain word, which keeps expected trees in ASCII. A kind without a case gives "?op", so it
// shows up as a mismatch in the compared tree instead of stopping the test.
inline const char* TokenSpelling(uint32_t kind) {
  switch (kind) {
    case TOKEN_EQUAL_EQUAL: return "==";
    case TOKEN_BANG_EQUAL: return "!=";
    case TOKEN_LESS: return "<";
    case TOKEN_GREATER: return ">";
    case TOKEN_LESS_EQUAL: return "<=";
    case TOKEN_GREATER_EQUAL: return ">=";
    case TOKEN_EQUAL: return "=";
    case TOKEN_APPROX: return "approx";
    case TOKEN_PLUS: return "+";
    case TOKEN_MINUS: return "-";
    case TOKEN_STAR: return "*";
    case TOKEN_SLASH: return "/";
    case TOKEN_PERCENT: return "%";
    case TOKEN_POWER: return "^^";
    case TOKEN_CARET: return "^";
    case TOKEN_PIPE: return "|";
    case TOKEN_AMPERSAND: return "&";
    case TOKEN_AND: return "&&";
    case TOKEN_OR: return "||";
    case TOKEN_BANG: return "!";
    case TOKEN_TILDE: return "~";
    case TOKEN_NIL_COALESCE: return "??";
    case TOKEN_PLUS_PLUS: return "++";
    case TOKEN_MINUS_MINUS: return "--";
    case TOKEN_SHIFT_LEFT: return "<<";
    case TOKEN_SHIFT_RIGHT: return ">>";
    case TOKEN_USHIFT_RIGHT: return ">>>";
    case TOKEN_PLUS_EQUAL: return "+=";
    case TOKEN_MINUS_EQUAL: return "-=";
    case TOKEN_STAR_EQUAL: return "*=";
    case TOKEN_SLASH_EQUAL: return "/=";
    case TOKEN_PERCENT_EQUAL: return "%=";
    case TOKEN_POWER_EQUAL: return "^^=";
    case TOKEN_SHIFT_LEFT_EQUAL: return "<<=";
    case TOKEN_SHIFT_RIGHT_EQUAL: return ">>=";
    case TOKEN_USHIFT_RIGHT_EQUAL: return ">>>=";
    case TOKEN_CARET_EQUAL: return "^=";
    case TOKEN_AMPERSAND_EQUAL: return "&=";
    case TOKEN_PIPE_EQUAL: return "|=";
    // The backslash splits the two question marks. Written plainly, the three characters form a
    // trigraph, which C++ before C++17 turns into a number sign.
    case TOKEN_NIL_COALESCE_EQUAL: return "?\?=";
    case TOKEN_IN: return "in";
    case TOKEN_IS: return "is";
    default: return "?op";
  }
}

// Builds the line in one buffer, out_, that all the helpers append to while Node walks the tree
// depth first. Whoever prints a child writes the space before it, so no node starts or ends with a
// space of its own.
class AstPrinter {
 public:
  explicit AstPrinter(bool positions) : positions_(positions) {}

  std::string Print(const AstNode* node) {
    // Clearing the buffer first lets one printer be used for several trees.
    out_.clear();
    Node(node);
    return out_;
  }

 private:
  // Types print as the raw number, so a type made of several flags stays exact: 26 prints as 0x1A.
  // The longest result, "0x" with eight digits and the closing zero, takes 11 of the 16 bytes.
  void Hex(uint32_t v) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%X", v);
    out_ += buffer;
  }
  void Int(int64_t v) { out_ += std::to_string(v); }
  // Appending a null char pointer to a std::string is undefined, so a missing string is made
  // visible as "<null>".
  void Str(const char* s) { out_ += s ? s : "<null>"; }
  // Nothing is escaped: a quote or line break inside the text appears as it is, and expected
  // strings have to be written that way.
  void Quoted(const char* s) {
    out_ += '"';
    Str(s);
    out_ += '"';
  }
  // Writes the opening parenthesis, the head, the position and the label, but not the closing
  // parenthesis, which Node adds at its end. A labelled loop starts as "(while label=outer".
  void Open(const char* head, const AstNode* node) {
    out_ += '(';
    out_ += head;
    Pos(node);
    if (node->label) {
      out_ += " label=";
      out_ += node->label;
    }
  }
  void Pos(const AstNode* node) {
    if (!positions_) return;
    // Four numbers of up to ten digits, four separators and the closing zero need 45 bytes at
    // most.
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "@%u:%u-%u:%u", node->line, node->column, node->end_line,
                  node->end_column);
    out_ += buffer;
  }
  // For parts that a complete node must have. A null one prints as "<null>" and so stands out in
  // the comparison.
  void Child(const AstNode* node) {
    out_ += ' ';
    Node(node);
  }
  // For parts that may be absent. The underscore keeps the place, so the parts after it can still
  // be told apart: a for without its three clauses prints "(for _ _ _ " and then the body.
  void OptChild(const AstNode* node) {
    out_ += ' ';
    if (node) {
      Node(node);
    } else {
      out_ += '_';
    }
  }
  void List(AstNode* const* items, int32_t count) {
    for (int32_t i = 0; i < count; i++) Child(items[i]);
  }

  // Each kind either leaves the switch by break, to get the shared closing parenthesis, or returns
  // early because it prints as a bare word. A new case must pick the exit that matches whether it
  // called Open.
  void Node(const AstNode* n) {
    if (!n) {
      out_ += "<null>";
      return;
    }
    switch (n->kind) {
      case AST_FUNCTION: {
        const AstFunctionFields& f = n->function;
        Open("fn", n);
        out_ += ' ';
        Str(f.name ? f.name : "<lambda>");
        if (f.is_async) out_ += " async";
        if (f.is_static) out_ += " static";
        if (f.is_inline) out_ += " inline";
        out_ += " (params";
        // A parameter prints as its name and type number, followed by the class name when one is
        // recorded. A function without parameters still prints "(params)".
        for (int32_t i = 0; i < f.param_count; i++) {
          out_ += " (";
          Str(f.param_names[i]);
          out_ += ' ';
          Hex(f.param_types[i]);
          if (f.param_type_names[i]) {
            out_ += ' ';
            Str(f.param_type_names[i]);
          }
          out_ += ')';
        }
        out_ += ") ret=";
        Hex(f.return_type);
        if (f.return_type_name) {
          out_ += ' ';
          Str(f.return_type_name);
        }
        OptChild(f.body);
        break;
      }
      case AST_LET:
        Open("let", n);
        out_ += ' ';
        Str(n->let.name);
        if (n->let.is_global) out_ += " global";
        out_ += " type=";
        Hex(n->let.declared_type);
        OptChild(n->let.init);
        break;
      case AST_BLOCK:
        Open("block", n);
        List(n->block.items, n->block.count);
        break;
      case AST_RETURN:
        Open("return", n);
        // A return without a value prints just "(return)", as yield does, whereas throw below
        // keeps an underscore in the empty place.
        if (n->return_.value) Child(n->return_.value);
        break;
      case AST_YIELD:
        Open("yield", n);
        if (n->yield.value) Child(n->yield.value);
        break;
      case AST_THROW:
        Open("throw", n);
        OptChild(n->throw_.value);
        break;
      case AST_IMPORT: {
        const AstImportFields& im = n->import_;
        Open("import", n);
        out_ += ' ';
        Quoted(im.module);
        out_ += ' ';
        Quoted(im.version);
        if (im.fingerprint) {
          out_ += ' ';
          Quoted(im.fingerprint);
        }
        for (int32_t i = 0; i < im.count; i++) {
          out_ += " (";
          Str(im.names[i]);
          out_ += ' ';
          Hex(im.import_types[i]);
          if (im.aliases[i]) {
            out_ += " as ";
            Str(im.aliases[i]);
          }
          out_ += ')';
        }
        break;
      }
      case AST_EXPORT:
        Open("export", n);
        for (int32_t i = 0; i < n->export_.count; i++) {
          out_ += ' ';
          Str(n->export_.names[i]);
          // Compares the pointers, not the text. The entry prints bare only if both slots hold the
          // same pointer; two separate strings of equal text would print with "as".
          if (n->export_.aliases[i] != n->export_.names[i]) {
            out_ += " as ";
            Str(n->export_.aliases[i]);
          }
        }
        break;
      case AST_IF:
        Open("if", n);
        Child(n->if_.cond);
        Child(n->if_.then_branch);
        if (n->if_.else_branch) Child(n->if_.else_branch);
        break;
      case AST_WHILE:
        // Both loop forms print the condition before the body, although a do-while has them the
        // other way round in the source. The head alone tells them apart.
        Open(n->while_.is_do_while ? "do-while" : "while", n);
        Child(n->while_.cond);
        Child(n->while_.body);
        break;
      case AST_FOR:
        Open("for", n);
        OptChild(n->for_.init);
        OptChild(n->for_.cond);
        OptChild(n->for_.step);
        Child(n->for_.body);
        break;
      case AST_EXPRESSION_STATEMENT:
        Open("expr", n);
        Child(n->expression_statement.expr);
        break;
      case AST_BREAKPOINT:
        Open("breakpoint", n);
        Child(n->breakpoint.expr);
        break;
      case AST_BINARY:
        Open(TokenSpelling(n->binary.op), n);
        Child(n->binary.left);
        Child(n->binary.right);
        break;
      case AST_UNARY: {
        // The prefix separates x++ from ++x, and a unary minus from the binary one, which would
        // otherwise share a head.
        std::string head = n->unary.is_postfix ? "post" : "pre";
        head += TokenSpelling(n->unary.op);
        Open(head.c_str(), n);
        Child(n->unary.operand);
        break;
      }
      case AST_LITERAL: {
        // The marks keep literals of different kinds apart: the character x prints as c:x, so it
        // is not taken for the identifier x. The default branch prints the literal's own text
        // without a mark.
        switch (n->literal.literal_kind) {
          case LIT_STRING: Quoted(n->literal.text); break;
          case LIT_FLOAT: out_ += "f:"; Str(n->literal.text); break;
          case LIT_CHAR: out_ += "c:"; Str(n->literal.text); break;
          default: Str(n->literal.text); break;
        }
        Pos(n);
        // Returns past the closing parenthesis below, since a literal opened none.
        return;
      }
      case AST_BREAK:
      case AST_CONTINUE:
        // Written by hand because Open would print the label as " label=outer". On a break or
        // continue the label names the target, and prints bare: "(break outer)".
        out_ += '(';
        out_ += n->kind == AST_BREAK ? "break" : "continue";
        Pos(n);
        if (n->label) {
          out_ += ' ';
          out_ += n->label;
        }
        break;
      case AST_OBJECT_LITERAL:
        Open("object", n);
        for (int32_t i = 0; i < n->object_literal.count; i++) {
          out_ += " (";
          Quoted(n->object_literal.entries[i].key);
          Child(n->object_literal.entries[i].value);
          out_ += ')';
        }
        break;
      case AST_SWITCH: {
        const AstSwitchFields& s = n->switch_;
        Open("switch", n);
        Child(s.subject);
        for (int32_t i = 0; i < s.case_count; i++) {
          out_ += " (case (";
          // The values of one arm share a group, so an arm for 1 and 2 starts as "(case (1 2)".
          // Node is called directly because Child would put a space before the first value.
          for (int32_t k = 0; k < s.cases[i]->value_count; k++) {
            if (k) out_ += ' ';
            Node(s.cases[i]->values[k]);
          }
          out_ += ')';
          List(s.cases[i]->body, s.cases[i]->body_count);
          out_ += ')';
        }
        // The group appears only if the default arm holds statements, so an empty default prints
        // the same as none.
        if (s.default_count) {
          out_ += " (default";
          List(s.default_body, s.default_count);
          out_ += ')';
        }
        break;
      }
      case AST_FOREACH:
        Open("foreach", n);
        out_ += ' ';
        Str(n->foreach.var_name);
        if (n->foreach.second_var_name) {
          out_ += ' ';
          Str(n->foreach.second_var_name);
        }
        Child(n->foreach.iterable);
        Child(n->foreach.body);
        break;
      case AST_CONST:
        Open("const", n);
        out_ += ' ';
        Str(n->const_.name);
        out_ += " type=";
        Hex(n->const_.declared_type);
        Child(n->const_.value);
        break;
      case AST_IDENTIFIER:
        Str(n->identifier.name);
        Pos(n);
        return;
      case AST_CALL:
        // The "!end" mark shows which node closes an optional chain. Member and index nodes carry
        // it too, after their own head, so one that is both optional and last prints "?.!end" or
        // "?[]!end".
        Open(n->call.optional_chain_end ? "call!end" : "call", n);
        Child(n->call.callee);
        List(n->call.args, n->call.arg_count);
        break;
      case AST_ARRAY_LITERAL:
        Open("array", n);
        List(n->array_literal.items, n->array_literal.count);
        break;
      case AST_MEMBER: {
        std::string head = n->member.optional ? "?." : ".";
        if (n->member.optional_chain_end) head += "!end";
        Open(head.c_str(), n);
        Child(n->member.object);
        out_ += ' ';
        // The property is a literal node. Its text is read directly, since Node would print a
        // string literal in quotes and, with positions on, add a position.
        Str(n->member.property ? n->member.property->literal.text : "<null>");
        break;
      }
      case AST_INDEX: {
        std::string head = n->index.optional ? "?[]" : "[]";
        if (n->index.optional_chain_end) head += "!end";
        Open(head.c_str(), n);
        Child(n->index.object);
        Child(n->index.index);
        break;
      }
      case AST_ITER:
        Open("iter", n);
        out_ += ' ';
        Str(n->iter.var_name);
        Child(n->iter.from);
        Child(n->iter.to);
        Child(n->iter.body);
        break;
      case AST_GUARD:
        Open("guard", n);
        Child(n->guard.operand);
        break;
      case AST_AWAIT:
        Open("await", n);
        Child(n->await.operand);
        break;
      case AST_CAST:
        Open("cast", n);
        out_ += ' ';
        Hex(n->cast.target_type);
        Child(n->cast.operand);
        break;
      case AST_TRY:
        Open("try", n);
        Child(n->try_.body);
        // The word catch is always written, so a try with neither a variable nor a catch body
        // prints "catch <null> _". The finally part appears only when there is one.
        out_ += " catch ";
        Str(n->try_.catch_var);
        OptChild(n->try_.catch_body);
        if (n->try_.finally_body) {
          out_ += " finally";
          Child(n->try_.finally_body);
        }
        break;
      case AST_TERNARY:
        Open("?:", n);
        Child(n->ternary.cond);
        Child(n->ternary.then_expr);
        Child(n->ternary.else_expr);
        break;
      case AST_CLASS:
        Open("class", n);
        out_ += ' ';
        Str(n->class_.name);
        if (n->class_.base_name) {
          out_ += " : ";
          Str(n->class_.base_name);
        }
        // Both groups are written even when empty, so a bare class ends in "(fields) (members)",
        // and a field cannot be mistaken for a member.
        out_ += " (fields";
        List(n->class_.fields, n->class_.field_count);
        out_ += ") (members";
        List(n->class_.members, n->class_.member_count);
        out_ += ')';
        break;
      case AST_ASSIGN:
        Open(TokenSpelling(n->assign.op), n);
        Child(n->assign.target);
        Child(n->assign.value);
        // The mark comes after the value, so an assignment standing as a statement and one used
        // within an expression print differently.
        if (n->assign.value_used) out_ += " :used";
        break;
      case AST_NEW:
        Open("new", n);
        Child(n->new_.class_expr);
        List(n->new_.args, n->new_.arg_count);
        if (n->new_.init_block) {
          out_ += " init";
          Child(n->new_.init_block);
        }
        break;
      case AST_ENUM:
        Open("enum", n);
        out_ += ' ';
        Str(n->enum_.name);
        for (int32_t i = 0; i < n->enum_.count; i++) {
          out_ += " (";
          Str(n->enum_.member_names[i]);
          out_ += ' ';
          Int(n->enum_.member_values[i]);
          out_ += ')';
        }
        break;
      // A kind without a case prints its number, as in "(?kind 99)", and its children are not
      // visited.
      default:
        out_ += "(?kind ";
        Int(n->kind);
        break;
    }
    out_ += ')';
  }

  bool positions_;
  std::string out_;
};

inline std::string PrintAst(const AstNode* node, bool positions = false) {
  AstPrinter printer(positions);
  return printer.Print(node);
}

// Holds copies only, so it stays valid after the tree and the parser it describes have been freed.
struct ParseOutcome {
  std::string tree;    // "<null>" when the entry point returned none
  std::string stderr_text;
  uint32_t error_count;
  bool had_error;
  bool stopped;
};

class ParserTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    // These are process-wide and may still hold what an earlier test left behind. They are reset
    // rather than saved, as TearDown resets them again.
    CompileErrorFlag = false;
    g_ast_node_count = 0;
    saved_color_ = ColorOutput;
    saved_quiet_ = QuietDiagnostics;
    // Colour codes would break comparisons with plain text, and quiet mode would leave nothing to
    // capture. Both former settings are put back in TearDown.
    ColorOutput = false;
    QuietDiagnostics = false;
  }
  void TearDown() override {
    CompileErrorFlag = false;
    g_ast_node_count = 0;
    ColorOutput = saved_color_;
    QuietDiagnostics = saved_quiet_;
    HeapTest::TearDown();
  }

  // Parses the text (script mode unless `module`), frees the tree and
  // returns its printed form with the diagnostics.
  ParseOutcome Parse(const std::string& text, bool module = false, bool positions = false,
                     const char* file = "t.ks") {
    ParserState state = {};
    ::testing::internal::CaptureStderr();
    // The capture is already running at this point, so it also takes in anything printed while the
    // parser is being set up.
    InitParser(&state, text.c_str(), file);
    AstNode* root = module ? ParseModule(&state) : ParseMainScript(&state);
    ParseOutcome outcome;
    outcome.stderr_text = ::testing::internal::GetCapturedStderr();
    // The tree is printed and the counters are copied before the two calls that free them. A null
    // root prints as "<null>".
    outcome.tree = PrintAst(root, positions);
    outcome.error_count = state.error_count;
    outcome.had_error = state.had_error != 0;
    outcome.stopped = state.stopped != 0;
    FreeAst(root);
    FreeParser(&state);
    return outcome;
  }

  // The statements of a script's Main, without its closing `return 0`,
  // space-separated; fails the test when anything was reported.
  std::string Statements(const std::string& text, bool positions = false) {
    // The text is parsed twice: here for its diagnostics, then in MainBody for the tree. The
    // EXPECT does not return, so the statements are still printed after a failure.
    ParseOutcome outcome = Parse(text, false, positions);
    EXPECT_EQ(outcome.stderr_text, "") << text;
    return MainBody(text, positions);
  }

  // The printed expression of a one-statement script `EXPR;`.
  std::string Expr(const std::string& text) {
    std::string body = Statements(text + ";");
    const std::string head = "(expr ";
    // An empty result fails the comparison, so back() is not called on an empty string. For "a +
    // b" the body is "(expr (+ a b))", 14 characters; cutting 6 in front and 1 at the end leaves
    // "(+ a b)". This relies on positions being off, as they would follow the word expr.
    if (body.compare(0, head.size(), head) != 0 || body.back() != ')') return "<not expr> " + body;
    return body.substr(head.size(), body.size() - head.size() - 1);
  }

  // The diagnostics of a script (or module) text.
  std::string Errors(const std::string& text, bool module = false) {
    return Parse(text, module).stderr_text;
  }

 private:
  std::string MainBody(const std::string& text, bool positions) {
    ParserState state = {};
    // Quiet, because Statements has already captured and checked the diagnostics of this text.
    // After the parse the flag goes back to false, the value that SetUp chose.
    QuietDiagnostics = true;
    InitParser(&state, text.c_str(), "t.ks");
    AstNode* root = ParseMainScript(&state);
    QuietDiagnostics = false;
    std::string result = "<no main>";
    if (root && root->block.count > 0) {
      // Main is looked for as the last item of the root. If that item is anything else, or the
      // root is null or empty, the result stays "<no main>".
      AstNode* main_fn = root->block.items[root->block.count - 1];
      // A function may have a null name, and a std::string cannot be built from null, so the name
      // is tested first.
      if (main_fn->kind == AST_FUNCTION && main_fn->function.name &&
          std::string(main_fn->function.name) == "Main") {
        result.clear();
        AstNode* body = main_fn->function.body;
        // Stops one short of the end to leave out the closing return: of three statements, items 0
        // and 1 are printed. Adding 1 to i also covers a count of 0, where the loop does not run.
        for (int32_t i = 0; i + 1 < body->block.count; i++) {
          if (i) result += ' ';
          result += PrintAst(body->block.items[i], positions);
        }
      }
    }
    FreeAst(root);
    FreeParser(&state);
    return result;
  }

  bool saved_color_ = false;
  bool saved_quiet_ = false;
};

}  // namespace kestro::test
