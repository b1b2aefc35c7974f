// Syntax tree: deep copy of every kind (compared field by field through a
// printed form, then both trees freed), the export alias and call-binding
// rules of copying, the two child walkers, the static-truth test, appending
// to blocks, invalid kinds, and the per-file node budget.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/value.h"
#include "frontend/ast.h"
#include "frontend/compile_error.h"
#include "frontend/token.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::HeapTest;

// Gives each test a fresh heap from HeapTest and clears the three pieces of global state that the
// tree code reads or writes: the compile error flag, the node counter and the file name used in
// budget messages. The tests compare exact counter values and exact error output, so a value left
// over from an earlier test would break them.
class AstTest : public HeapTest {
 protected:
  // The base class sets up first because every tree in these tests is built from memory it
  // provides. The globals are reset on entry as well as on exit, so a test does not depend on what
  // ran before it in the same process.
  void SetUp() override {
    HeapTest::SetUp();
    CompileErrorFlag = false;
    g_ast_node_count = 0;
    SetAstFileName(nullptr);
  }
  // Mirrors SetUp in reverse: the globals are cleared while the heap still exists, and the base
  // class goes last. Tests such as InvalidKinds leave CompileErrorFlag set and rely on this reset.
  void TearDown() override {
    CompileErrorFlag = false;
    g_ast_node_count = 0;
    SetAstFileName(nullptr);
    HeapTest::TearDown();
  }
};

// ---- building trees ------------------------------------------------------------------

char* S(const char* text) { return DupString(text); }

AstNode* Node(uint32_t kind, uint32_t line = 0) {
  AstNode* n = NewAstNode(kind);
  n->line = line;
  n->column = line + 1;
  n->end_line = line + 2;
  n->end_column = line + 3;
  return n;
}

// The name is duplicated onto the heap because the node owns it and FreeAst releases it; storing
// the caller's literal directly would hand the free a pointer it cannot release.
AstNode* Ident(const char* name) {
  AstNode* n = Node(AST_IDENTIFIER, 1);
  n->identifier.name = S(name);
  return n;
}

// A null text stays null instead of becoming an empty string. The nil literal and the
// IsTruthyLiteral cases need a literal that has no text at all.
AstNode* Lit(uint32_t literal_kind, const char* text) {
  AstNode* n = Node(AST_LITERAL, 2);
  n->literal.literal_kind = literal_kind;
  n->literal.text = text ? S(text) : nullptr;
  return n;
}

// Copies the node pointers into a heap array sized exactly to the items. The nodes themselves are
// not copied, so each one passed in now belongs to the tree that receives the list and must not be
// put in a second place or freed separately.
AstNode** List(std::vector<AstNode*> items) {
  AstNode** list = static_cast<AstNode**>(AllocArray(sizeof(AstNode*), items.size()));
  for (size_t i = 0; i < items.size(); i++) list[i] = items[i];
  return list;
}

// Null entries are kept as null, so a list can have gaps. Strings({nullptr, "C"}) describes two
// imports of which only the second has an alias.
char** Strings(std::vector<const char*> items) {
  char** list = static_cast<char**>(AllocArray(sizeof(char*), items.size()));
  for (size_t i = 0; i < items.size(); i++) list[i] = items[i] ? S(items[i]) : nullptr;
  return list;
}

// Builds the arrays of plain numbers that run parallel to the name lists: uint32_t for type words
// and int32_t for enum values, which are signed.
template <class T>
T* Words(std::vector<T> items) {
  T* words = static_cast<T*>(AllocArray(sizeof(T), items.size()));
  for (size_t i = 0; i < items.size(); i++) words[i] = items[i];
  return words;
}

// One node of every kind, each with all of its fields set, inside one root.
AstNode* BuildEveryKind() {
  // The order of these items is part of the contract with WalkersVisitChildrenInOrder, whose table
  // of expected children is indexed by position. A kind added or moved here needs the same change
  // there.
  std::vector<AstNode*> items;

  AstNode* fn = Node(AST_FUNCTION, 10);
  fn->label = nullptr;
  fn->type = TYPE_FUNCTION;
  fn->function.name = S("Area");
  fn->function.param_names = Strings({"w", "h"});
  // param_count is the length of three parallel arrays: names, types and type names. Here the
  // first parameter is w with TYPE_INT and no type name, and the second is h with a nullable float
  // type and the type name "Shape".
  fn->function.param_count = 2;
  AstNode* body = Node(AST_BLOCK, 11);
  AstNode* ret = Node(AST_RETURN, 12);
  AstNode* mul = Node(AST_BINARY, 12);
  mul->binary.op = TOKEN_STAR;
  mul->binary.left = Ident("w");
  mul->binary.right = Ident("h");
  ret->return_.value = mul;
  body->block.items = List({ret});
  body->block.count = 1;
  fn->function.body = body;
  fn->function.is_async = 1;
  fn->function.is_static = 1;
  fn->function.inline_candidate = 1;
  fn->function.is_inline = 1;
  fn->function.is_pure = 1;
  fn->function.jit_eligible = 1;
  // This flag is not carried over by CloneAstNode, and Dump does not print it, so setting it here
  // does not make the printed forms of tree and copy differ.
  fn->function.falls_off_end = 1;
  // A second, separate "w" node rather than a pointer into the body. The walkers offer inline_expr
  // as a child of its own, after the body, so sharing a node with the body would have it visited
  // and owned twice.
  fn->function.inline_expr = Ident("w");
  fn->function.param_types = Words<uint32_t>({TYPE_INT, TYPE_FLOAT | TYPE_NULLABLE});
  fn->function.param_type_names = Strings({nullptr, "Shape"});
  fn->function.return_type = TYPE_FLOAT;
  fn->function.return_type_name = S("Num");
  items.push_back(fn);

  AstNode* let = Node(AST_LET, 20);
  let->let.name = S("x");
  let->let.declared_type = TYPE_INT;
  let->let.init = Lit(LIT_INT, "0x10");
  let->let.is_global = 1;
  let->let.single_assignment = 1;
  items.push_back(let);

  AstNode* import = Node(AST_IMPORT, 21);
  import->import_.module = S("math");
  import->import_.import_types = Words<uint32_t>({TYPE_ANY, TYPE_FLOAT});
  import->import_.version = S("1.2");
  import->import_.fingerprint = S("sha256:ab");
  import->import_.names = Strings({"Sin", "Cos"});
  import->import_.aliases = Strings({nullptr, "C"});
  import->import_.count = 2;
  items.push_back(import);

  AstNode* if_node = Node(AST_IF, 22);
  if_node->if_.cond = Lit(LIT_BOOL, "true");
  if_node->if_.then_branch = Node(AST_BREAK, 23);
  // Labels are set on a few nodes of different kinds, here on a break. They sit in the common part
  // of the node, so Dump and CollectPointers handle them before looking at the kind.
  if_node->if_.then_branch->label = S("outer");
  if_node->if_.else_branch = Node(AST_CONTINUE, 24);
  items.push_back(if_node);

  AstNode* while_node = Node(AST_WHILE, 25);
  while_node->label = S("spin");
  while_node->while_.cond = Ident("go");
  while_node->while_.body = Node(AST_BLOCK, 26);
  while_node->while_.is_do_while = 1;
  items.push_back(while_node);

  AstNode* for_node = Node(AST_FOR, 27);
  for_node->for_.init = Ident("i");
  // Left out on purpose, as in a loop without a condition: Dump prints "~" for it, and the walkers
  // must pass from "i" straight to "s".
  for_node->for_.cond = nullptr;
  for_node->for_.step = Ident("s");
  for_node->for_.body = Node(AST_BLOCK, 28);
  items.push_back(for_node);

  AstNode* stmt = Node(AST_EXPRESSION_STATEMENT, 29);
  stmt->expression_statement.expr = Ident("e");
  items.push_back(stmt);

  AstNode* exp = Node(AST_EXPORT, 30);
  exp->export_.names = Strings({"a", "b"});
  exp->export_.aliases = static_cast<char**>(AllocArray(sizeof(char*), 2));
  // Exporting a name under itself is represented by the alias slot holding the very same pointer
  // as the name slot. Only the second alias, "c", is a string of its own, so the free has to
  // release "a" once although two arrays hold it.
  exp->export_.aliases[0] = exp->export_.names[0];
  exp->export_.aliases[1] = S("c");
  exp->export_.export_attributes = Words<uint32_t>({TYPE_INT, TYPE_STRING});
  exp->export_.count = 2;
  items.push_back(exp);

  AstNode* thr = Node(AST_THROW, 31);
  thr->throw_.value = Ident("err");
  items.push_back(thr);

  AstNode* unary = Node(AST_UNARY, 32);
  unary->unary.op = TOKEN_PLUS_PLUS;
  unary->unary.operand = Ident("n");
  unary->unary.is_postfix = 1;
  items.push_back(unary);

  items.push_back(Node(AST_THIS, 33));

  AstNode* obj = Node(AST_OBJECT_LITERAL, 34);
  obj->object_literal.entries = static_cast<ObjectEntry*>(AllocArray(sizeof(ObjectEntry), 2));
  obj->object_literal.entries[0] = {S("if"), Lit(LIT_INT, "1")};
  obj->object_literal.entries[1] = {S("two words"), Lit(LIT_STRING, "v")};
  obj->object_literal.count = 2;
  items.push_back(obj);

  AstNode* sw = Node(AST_SWITCH, 35);
  sw->switch_.subject = Ident("k");
  sw->switch_.cases = static_cast<SwitchCase**>(AllocArray(sizeof(SwitchCase*), 2));
  for (int i = 0; i < 2; i++) {
    // Each case is a separate heap block reached through an array of pointers, so a deep copy has
    // three levels to duplicate: the array, the case and the lists inside the case.
    SwitchCase* c = static_cast<SwitchCase*>(AllocZeroed(sizeof(SwitchCase)));
    // The first value differs between the two cases, "1" and then "2", so that swapped or repeated
    // cases show up in the printed form and in the walk order.
    c->values = List({Lit(LIT_INT, i ? "2" : "1"), Lit(LIT_CHAR, "z")});
    c->value_count = 2;
    c->body = List({Node(AST_BREAK, 36)});
    c->body_count = 1;
    sw->switch_.cases[i] = c;
  }
  sw->switch_.case_count = 2;
  sw->switch_.default_body = List({Ident("d1"), Ident("d2")});
  sw->switch_.default_count = 2;
  items.push_back(sw);

  AstNode* fe = Node(AST_FOREACH, 37);
  fe->foreach.var_name = S("k");
  fe->foreach.second_var_name = S("v");
  fe->foreach.iterable = Ident("map");
  fe->foreach.body = Node(AST_BLOCK, 38);
  items.push_back(fe);

  AstNode* cst = Node(AST_CONST, 39);
  cst->const_.name = S("PI");
  cst->const_.declared_type = TYPE_FLOAT;
  cst->const_.value = Lit(LIT_FLOAT, "3.14");
  items.push_back(cst);

  AstNode* bp = Node(AST_BREAKPOINT, 40);
  bp->breakpoint.expr = Lit(LIT_NIL, nullptr);
  items.push_back(bp);

  AstNode* call = Node(AST_CALL, 41);
  call->call.callee = Ident("Area");
  call->call.args = List({Lit(LIT_INT, "2"), Lit(LIT_INT, "3")});
  call->call.arg_count = 2;
  // A borrowed link to the function at the start of this same list, not a child. The function is
  // freed through the root's items only; following this link when freeing would release it twice.
  call->call.resolved_callee = fn;
  call->call.pure_call = 1;
  call->call.numeric_builtin = 1;
  call->call.optional_chain_end = 1;
  items.push_back(call);

  AstNode* arr = Node(AST_ARRAY_LITERAL, 42);
  arr->array_literal.items = List({Lit(LIT_INT, "1"), Lit(LIT_STRING, "s")});
  arr->array_literal.count = 2;
  items.push_back(arr);

  AstNode* mem = Node(AST_MEMBER, 43);
  mem->member.object = Ident("o");
  mem->member.property = Lit(LIT_STRING, "field");
  mem->member.optional = 1;
  mem->member.optional_chain_end = 1;
  items.push_back(mem);

  AstNode* idx = Node(AST_INDEX, 44);
  idx->index.object = Ident("a");
  idx->index.index = Lit(LIT_INT, "0");
  // The two flags get different values here, while the member node above sets both, so a copy that
  // confuses one with the other is noticed.
  idx->index.optional = 1;
  idx->index.optional_chain_end = 0;
  items.push_back(idx);

  AstNode* iter = Node(AST_ITER, 45);
  iter->label = S("rows");
  iter->iter.var_name = S("i");
  iter->iter.from = Lit(LIT_INT, "0");
  iter->iter.to = Lit(LIT_INT, "10");
  iter->iter.body = Node(AST_BLOCK, 46);
  items.push_back(iter);

  AstNode* guard = Node(AST_GUARD, 47);
  guard->guard.operand = Ident("g");
  items.push_back(guard);

  AstNode* cast = Node(AST_CAST, 48);
  cast->cast.target_type = TYPE_INT;
  cast->cast.operand = Ident("f");
  items.push_back(cast);

  AstNode* tr = Node(AST_TRY, 49);
  tr->try_.body = Node(AST_BLOCK, 50);
  tr->try_.catch_var = S("__rethrow");
  tr->try_.catch_body = Node(AST_BLOCK, 51);
  tr->try_.finally_body = Node(AST_BLOCK, 52);
  items.push_back(tr);

  AstNode* tern = Node(AST_TERNARY, 53);
  tern->ternary.cond = Ident("c");
  tern->ternary.then_expr = Lit(LIT_INT, "1");
  tern->ternary.else_expr = Lit(LIT_INT, "2");
  items.push_back(tern);

  AstNode* cls = Node(AST_CLASS, 54);
  cls->class_.name = S("B");
  // Class members are function nodes and class fields are let nodes, kept in two separate lists.
  // The method has no parameters and so leaves its parameter arrays null with a count of 0.
  AstNode* method = Node(AST_FUNCTION, 55);
  method->function.name = S("M");
  method->function.return_type = TYPE_ANY;
  method->function.body = Node(AST_BLOCK, 56);
  cls->class_.members = List({method});
  cls->class_.member_count = 1;
  AstNode* field = Node(AST_LET, 57);
  field->let.name = S("f");
  field->let.init = Lit(LIT_INT, "5");
  cls->class_.fields = List({field});
  cls->class_.field_count = 1;
  cls->class_.base_name = S("A");
  items.push_back(cls);

  AstNode* as = Node(AST_ASSIGN, 58);
  as->assign.target = Ident("t");
  as->assign.value = Lit(LIT_INT, "7");
  as->assign.op = TOKEN_PLUS_EQUAL;
  as->assign.value_used = 1;
  items.push_back(as);

  AstNode* yl = Node(AST_YIELD, 59);
  yl->yield.value = Ident("y");
  items.push_back(yl);

  AstNode* aw = Node(AST_AWAIT, 60);
  aw->await.operand = Ident("p");
  items.push_back(aw);

  AstNode* nw = Node(AST_NEW, 61);
  AstNode* chain = Node(AST_MEMBER, 61);
  // The class expression is a member access, ns.Point, rather than a bare name, so copying and
  // walking a new node has to go through a nested expression.
  chain->member.object = Ident("ns");
  chain->member.property = Lit(LIT_STRING, "Point");
  nw->new_.class_expr = chain;
  nw->new_.args = List({Lit(LIT_INT, "1")});
  nw->new_.arg_count = 1;
  nw->new_.init_block = Node(AST_BLOCK, 62);
  items.push_back(nw);

  AstNode* en = Node(AST_ENUM, 63);
  en->enum_.name = S("Color");
  en->enum_.member_names = Strings({"Red", "Green"});
  // The values are 0 and 5 rather than 0 and 1, so a copy that renumbered the members by position
  // would not match.
  en->enum_.member_values = Words<int32_t>({0, 5});
  en->enum_.count = 2;
  items.push_back(en);

  AstNode* root = Node(AST_BLOCK, 1);
  root->block.items = List(items);
  root->block.count = static_cast<int32_t>(items.size());
  return root;
}

// ---- a printed form of a tree, every field included --------------------------------------

void Dump(const AstNode* n, std::string* out);

// Text is printed in quotes and a null pointer as a bare word, which keeps a missing string
// distinct from a string that reads "null". The trailing space separates neighbouring fields.
void Str(const char* s, std::string* out) {
  if (s) {
    out->append("\"").append(s).append("\" ");
  } else {
    out->append("null ");
  }
}

void Num(uint64_t v, std::string* out) { *out += std::to_string(v) + ' '; }

// The brackets mark where a list ends, so an item that moved from one list to the next changes the
// output. A null array prints as an empty list whatever its count says.
void DumpList(AstNode* const* items, int32_t count, std::string* out) {
  *out += "[";
  for (int32_t i = 0; items && i < count; i++) Dump(items[i], out);
  *out += "] ";
}

// Writes the tree in prefix form: kind, positions, type and label first, then the fields of that
// kind, recursing into children. A break made with Node(AST_BREAK, 36) prints as "(30@36:37-38:39
// t0 null ) ". Three fields are left out, because a copy may rightly differ in them or because
// they are tested directly: falls_off_end, name_hash and resolved_callee.
void Dump(const AstNode* n, std::string* out) {
  // An absent child still prints a mark. Without it, a loop lacking its condition would look the
  // same as one lacking its step.
  if (!n) {
    *out += "~ ";
    return;
  }
  out->append("(").append(std::to_string(n->kind)).append("@").append(std::to_string(n->line));
  out->append(":").append(std::to_string(n->column)).append("-").append(std::to_string(n->end_line));
  out->append(":").append(std::to_string(n->end_column)).append(" t").append(std::to_string(n->type)).append(" ");
  Str(n->label, out);
  switch (n->kind) {
    case AST_FUNCTION: {
      const AstFunctionFields& f = n->function;
      Str(f.name, out);
      Num(static_cast<uint64_t>(f.param_count), out);
      for (int32_t i = 0; i < f.param_count; i++) {
        Str(f.param_names ? f.param_names[i] : "<none>", out);
        Num(f.param_types ? f.param_types[i] : 0, out);
        Str(f.param_type_names ? f.param_type_names[i] : "<none>", out);
      }
      Dump(f.body, out);
      Num(f.is_async, out);
      Num(f.is_static, out);
      Num(f.inline_candidate, out);
      Num(f.is_inline, out);
      Num(f.is_pure, out);
      Num(f.jit_eligible, out);
      Dump(f.inline_expr, out);
      Num(f.return_type, out);
      Str(f.return_type_name, out);
      break;
    }
    case AST_LET:
      Str(n->let.name, out);
      Num(n->let.declared_type, out);
      Dump(n->let.init, out);
      Num(n->let.is_global, out);
      Num(n->let.single_assignment, out);
      break;
    case AST_BLOCK:
    case AST_ARRAY_LITERAL:
      // Array literals are read through the block member too. This works only while both members
      // keep items and count at the same place in the node; the same holds for the other grouped
      // cases, such as throw and yield read through return_.
      DumpList(n->block.items, n->block.count, out);
      break;
    case AST_RETURN:
    case AST_THROW:
    case AST_YIELD:
      Dump(n->return_.value, out);
      break;
    case AST_IMPORT:
      Str(n->import_.module, out);
      Str(n->import_.version, out);
      Str(n->import_.fingerprint, out);
      // The three import arrays are indexed without a null check, so an import with a count above
      // 0 needs all of them before it can be dumped.
      for (int32_t i = 0; i < n->import_.count; i++) {
        Str(n->import_.names[i], out);
        Str(n->import_.aliases[i], out);
        Num(n->import_.import_types[i], out);
      }
      break;
    case AST_IF:
      Dump(n->if_.cond, out);
      Dump(n->if_.then_branch, out);
      Dump(n->if_.else_branch, out);
      break;
    case AST_WHILE:
      Dump(n->while_.cond, out);
      Dump(n->while_.body, out);
      Num(n->while_.is_do_while, out);
      break;
    case AST_FOR:
      Dump(n->for_.init, out);
      Dump(n->for_.cond, out);
      Dump(n->for_.step, out);
      Dump(n->for_.body, out);
      break;
    case AST_EXPRESSION_STATEMENT:
    case AST_BREAKPOINT:
      Dump(n->expression_statement.expr, out);
      break;
    case AST_EXPORT:
      for (int32_t i = 0; i < n->export_.count; i++) {
        Str(n->export_.names[i], out);
        Str(n->export_.aliases[i], out);
        // An export whose attribute array is still null cannot be dumped.
        // CloneOfExportKeepsAliasSharing builds such a node and therefore checks its fields one by
        // one.
        Num(n->export_.export_attributes[i], out);
      }
      break;
    case AST_BINARY:
      Num(n->binary.op, out);
      Dump(n->binary.left, out);
      Dump(n->binary.right, out);
      break;
    case AST_UNARY:
      Num(n->unary.op, out);
      Dump(n->unary.operand, out);
      Num(n->unary.is_postfix, out);
      break;
    case AST_LITERAL:
      Str(n->literal.text, out);
      Num(n->literal.literal_kind, out);
      break;
    case AST_OBJECT_LITERAL:
      for (int32_t i = 0; i < n->object_literal.count; i++) {
        Str(n->object_literal.entries[i].key, out);
        Dump(n->object_literal.entries[i].value, out);
      }
      break;
    case AST_SWITCH:
      Dump(n->switch_.subject, out);
      for (int32_t i = 0; i < n->switch_.case_count; i++) {
        DumpList(n->switch_.cases[i]->values, n->switch_.cases[i]->value_count, out);
        DumpList(n->switch_.cases[i]->body, n->switch_.cases[i]->body_count, out);
      }
      DumpList(n->switch_.default_body, n->switch_.default_count, out);
      break;
    case AST_FOREACH:
      Str(n->foreach.var_name, out);
      Str(n->foreach.second_var_name, out);
      Dump(n->foreach.iterable, out);
      Dump(n->foreach.body, out);
      break;
    case AST_CONST:
      Str(n->const_.name, out);
      Num(n->const_.declared_type, out);
      Dump(n->const_.value, out);
      break;
    case AST_IDENTIFIER:
      Str(n->identifier.name, out);
      break;
    case AST_CALL:
      Dump(n->call.callee, out);
      DumpList(n->call.args, n->call.arg_count, out);
      Num(n->call.pure_call, out);
      Num(n->call.numeric_builtin, out);
      Num(n->call.optional_chain_end, out);
      break;
    case AST_MEMBER:
      Dump(n->member.object, out);
      Dump(n->member.property, out);
      Num(n->member.optional, out);
      Num(n->member.optional_chain_end, out);
      break;
    case AST_INDEX:
      Dump(n->index.object, out);
      Dump(n->index.index, out);
      Num(n->index.optional, out);
      Num(n->index.optional_chain_end, out);
      break;
    case AST_ITER:
      Str(n->iter.var_name, out);
      Dump(n->iter.from, out);
      Dump(n->iter.to, out);
      Dump(n->iter.body, out);
      break;
    case AST_GUARD:
    case AST_AWAIT:
      Dump(n->guard.operand, out);
      break;
    case AST_CAST:
      Num(n->cast.target_type, out);
      Dump(n->cast.operand, out);
      break;
    case AST_TRY:
      Dump(n->try_.body, out);
      Str(n->try_.catch_var, out);
      Dump(n->try_.catch_body, out);
      Dump(n->try_.finally_body, out);
      break;
    case AST_TERNARY:
      Dump(n->ternary.cond, out);
      Dump(n->ternary.then_expr, out);
      Dump(n->ternary.else_expr, out);
      break;
    case AST_CLASS:
      Str(n->class_.name, out);
      DumpList(n->class_.members, n->class_.member_count, out);
      DumpList(n->class_.fields, n->class_.field_count, out);
      Str(n->class_.base_name, out);
      break;
    case AST_ASSIGN:
      Dump(n->assign.target, out);
      Dump(n->assign.value, out);
      Num(n->assign.op, out);
      Num(n->assign.value_used, out);
      break;
    case AST_NEW:
      Dump(n->new_.class_expr, out);
      DumpList(n->new_.args, n->new_.arg_count, out);
      Dump(n->new_.init_block, out);
      break;
    case AST_ENUM:
      Str(n->enum_.name, out);
      for (int32_t i = 0; i < n->enum_.count; i++) {
        Str(n->enum_.member_names[i], out);
        // The cast turns a negative value into a very large unsigned number. That is harmless for
        // comparing, since equal values in both trees still print the same.
        Num(static_cast<uint64_t>(n->enum_.member_values[i]), out);
      }
      break;
    // Break, continue and this have no fields of their own, so their header, label included, is
    // all there is to print.
    default:
      break;
  }
  *out += ") ";
}

// Collects every owned pointer of a tree, to check that a copy shares none.
void CollectPointers(const AstNode* n, std::vector<const void*>* out);

// Adapts CollectPointers to the callback shape of ForEachAstChild; the untyped context carries the
// output vector through the walk.
void CollectChild(AstNode* child, void* context) {
  CollectPointers(child, static_cast<std::vector<const void*>*>(context));
}

// Records the node address, the label and the pointers listed for its kind, then recurses through
// the child walker. Kinds without a case add only their address, label and children. Null pointers
// may be pushed too, so whoever compares two lists has to skip them. The resolved_callee of a call
// is not recorded, since a copied call keeps pointing at the same function by design.
void CollectPointers(const AstNode* n, std::vector<const void*>* out) {
  if (!n) return;
  out->push_back(n);
  if (n->label) out->push_back(n->label);
  switch (n->kind) {
    case AST_FUNCTION:
      out->push_back(n->function.name);
      out->push_back(n->function.param_names);
      out->push_back(n->function.param_types);
      out->push_back(n->function.param_type_names);
      out->push_back(n->function.return_type_name);
      // With a count of 0 the loop never touches param_names, which is null for the method in the
      // class node.
      for (int32_t i = 0; i < n->function.param_count; i++) out->push_back(n->function.param_names[i]);
      break;
    case AST_LITERAL:
      out->push_back(n->literal.text);
      break;
    case AST_IDENTIFIER:
      out->push_back(n->identifier.name);
      break;
    case AST_IMPORT:
      out->push_back(n->import_.module);
      out->push_back(n->import_.names);
      out->push_back(n->import_.aliases);
      out->push_back(n->import_.import_types);
      break;
    case AST_EXPORT:
      out->push_back(n->export_.names);
      out->push_back(n->export_.aliases);
      out->push_back(n->export_.export_attributes);
      break;
    case AST_SWITCH:
      out->push_back(n->switch_.cases);
      for (int32_t i = 0; i < n->switch_.case_count; i++) out->push_back(n->switch_.cases[i]);
      break;
    case AST_OBJECT_LITERAL:
      out->push_back(n->object_literal.entries);
      break;
    case AST_ENUM:
      out->push_back(n->enum_.member_names);
      out->push_back(n->enum_.member_values);
      break;
    default:
      break;
  }
  // The walker takes a mutable node, hence the cast, but CollectChild only reads what it is given.
  ForEachAstChild(const_cast<AstNode*>(n), CollectChild, out);
  // The plain walker does not offer the property of a member access, only its object, so the
  // property is followed by hand here.
  if (n->kind == AST_MEMBER) CollectPointers(n->member.property, out);
}

// Copies the tree, checks that the copy prints the same, and frees the copy.
void CheckCloneMatches(const AstNode* tree) {
  AstNode* copy = CloneAstNode(tree);
  std::string a, b;
  Dump(tree, &a);
  Dump(copy, &b);
  EXPECT_EQ(a, b);
  FreeAst(copy);
}

// ---- copying ------------------------------------------------------------------------------

TEST_F(AstTest, CloneCopiesEveryKindDeeply) {
  AstNode* root = BuildEveryKind();
  // Every kind is present.
  std::vector<bool> seen(AST_KIND_COUNT, false);
  std::vector<const void*> originals;
  CollectPointers(root, &originals);
  // Marks the kinds found directly under the root, which are 31. The seven that appear only deeper
  // in the tree are marked by hand below, giving 38 in total.
  for (int32_t i = 0; i < root->block.count; i++) seen[root->block.items[i]->kind] = true;
  // Nested inside the others.
  seen[AST_BLOCK] = seen[AST_IDENTIFIER] = seen[AST_LITERAL] = seen[AST_BREAK] = seen[AST_CONTINUE] = true;
  seen[AST_RETURN] = seen[AST_BINARY] = true;
  // Fails when a kind is added to the enumeration without a matching node in BuildEveryKind, which
  // keeps the copy test complete as the language grows.
  for (uint32_t k = 0; k < AST_KIND_COUNT; k++) EXPECT_TRUE(seen[k]) << "kind " << k;

  AstNode* copy = CloneAstNode(root);
  ASSERT_NE(copy, nullptr);
  std::string a, b;
  Dump(root, &a);
  Dump(copy, &b);
  EXPECT_EQ(a, b);

  // The copy owns everything it holds: no pointer is shared with the source.
  std::vector<const void*> copied;
  CollectPointers(copy, &copied);
  for (const void* p : copied) {
    // Null is not an address that can be shared: both lists contain it wherever an optional field
    // is unset, and comparing it would report a false match.
    if (!p) continue;
    for (const void* q : originals) EXPECT_NE(p, q);
  }
  // The source goes first, so that the copy is then released with the original memory already
  // gone. A string or array still shared between them would be freed a second time here.
  FreeAst(root);
  FreeAst(copy);
  EXPECT_FALSE(CompileErrorFlag);
  EXPECT_FALSE(HasPendingError());
}

// Separates facts that survive a copy from those that do not: jit_eligible is kept, while
// falls_off_end and the name hash come back as 0. The function also has no name, body or
// parameters, so copying has to accept a nearly empty node.
TEST_F(AstTest, CloneDropsAnalysisOnlyFacts) {
  AstNode* fn = Node(AST_FUNCTION);
  fn->function.falls_off_end = 1;
  fn->function.jit_eligible = 1;
  AstNode* id = Ident("x");
  id->identifier.name_hash = 0x1234;
  AstNode* fn_copy = CloneAstNode(fn);
  AstNode* id_copy = CloneAstNode(id);
  EXPECT_EQ(fn_copy->function.falls_off_end, 0u);
  EXPECT_EQ(fn_copy->function.jit_eligible, 1u);
  EXPECT_EQ(id_copy->identifier.name_hash, 0u);
  EXPECT_STREQ(id_copy->identifier.name, "x");
  FreeAst(fn);
  FreeAst(fn_copy);
  FreeAst(id);
  FreeAst(id_copy);
}

TEST_F(AstTest, CloneOfExportKeepsAliasSharing) {
  AstNode* exp = Node(AST_EXPORT);
  exp->export_.names = Strings({"a", "b"});
  exp->export_.aliases = static_cast<char**>(AllocArray(sizeof(char*), 2));
  exp->export_.aliases[0] = exp->export_.names[0];  // export { a, b as c }
  exp->export_.aliases[1] = S("c");
  exp->export_.count = 2;
  // No attribute array yet: the copy still gets a zeroed one.
  AstNode* copy = CloneAstNode(exp);
  // Compares addresses, not text. Had the copy duplicated "a" twice, the strings would be equal
  // but the rule that an unaliased export shares its name pointer would be lost.
  EXPECT_EQ(copy->export_.aliases[0], copy->export_.names[0]);
  EXPECT_NE(copy->export_.aliases[1], copy->export_.names[1]);
  EXPECT_STREQ(copy->export_.aliases[1], "c");
  EXPECT_NE(copy->export_.names[0], exp->export_.names[0]);
  ASSERT_NE(copy->export_.export_attributes, nullptr);
  EXPECT_EQ(copy->export_.export_attributes[0], 0u);
  EXPECT_EQ(copy->export_.export_attributes[1], 0u);
  FreeAst(exp);  // frees a, b and c once each (checked under ASan)
  FreeAst(copy);
}

// The binding from a call to its function is copied as a plain pointer. The copy therefore refers
// to the original function, does not own it, and is only usable for as long as that function
// lives.
TEST_F(AstTest, CloneOfCallKeepsTheBinding) {
  AstNode* fn = Node(AST_FUNCTION);
  fn->function.name = S("F");
  AstNode* call = Node(AST_CALL);
  call->call.callee = Ident("F");
  call->call.resolved_callee = fn;
  AstNode* copy = CloneAstNode(call);
  EXPECT_EQ(copy->call.resolved_callee, fn);
  // Freed before the function on purpose, so that the next check reads the function's name after
  // the copy is gone.
  FreeAst(copy);
  EXPECT_STREQ(fn->function.name, "F");  // untouched by freeing the copy
  FreeAst(call);
  FreeAst(fn);
}

TEST_F(AstTest, CloneAndFreeOfNull) {
  EXPECT_EQ(CloneAstNode(nullptr), nullptr);
  FreeAst(nullptr);
  EXPECT_EQ(g_ast_node_count, 0u);
}

TEST_F(AstTest, InvalidKinds) {
  // AST_KIND_COUNT is one past the last valid kind, 38 here, and so the smallest invalid value.
  // The messages below spell out that number and must be updated when a kind is added.
  AstNode* bad = NewAstNode(AST_KIND_COUNT);
  bad->line = 4;
  bad->label = S("l");
  testing::internal::CaptureStderr();
  AstNode* copy = CloneAstNode(bad);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unhandled AST node type 38\n"), std::string::npos) << err;
  // Copying an unknown kind reports an error but still returns a node, with the common fields
  // filled in and the label duplicated, so callers get something they can free.
  EXPECT_TRUE(CompileErrorFlag);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->kind, AST_KIND_COUNT);
  EXPECT_EQ(copy->line, 4u);
  EXPECT_STREQ(copy->label, "l");

  int calls = 0;
  // Both walkers add to the same counter, which has to stay at 0: with an unknown kind there is no
  // way to tell which fields hold children, so the callback is not run.
  ForEachAstChild(bad, [](AstNode*, void* c) { (*static_cast<int*>(c))++; }, &calls);
  ForEachAstChildSlot(bad, [](AstNode**, void* c) { (*static_cast<int*>(c))++; }, &calls);
  EXPECT_EQ(calls, 0);

  // Unlike the message from copying, the warning from FreeAst goes to standard output. It appears
  // once per freed node, hence twice in the expected text.
  testing::internal::CaptureStdout();
  FreeAst(bad);
  FreeAst(copy);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Warning: Unknown AST node type in FreeAst: 38\nWarning: Unknown AST node type in FreeAst: 38\n");
}

// ---- walkers --------------------------------------------------------------------------------

// The names of the identifiers (and texts of literals) a walker offers.
struct Visits {
  std::vector<std::string> names;
};

// Gives a visited node a short name for the tables below: its own text for identifiers and
// literals, "nil" for a literal without text, and otherwise "#" with the kind number, so a block
// shows as "#2".
std::string NameOf(const AstNode* n) {
  if (n->kind == AST_IDENTIFIER) return n->identifier.name;
  if (n->kind == AST_LITERAL) return n->literal.text ? n->literal.text : "nil";
  std::string name = "#";
  name.append(std::to_string(n->kind));
  return name;
}

void RecordChild(AstNode* child, void* context) {
  static_cast<Visits*>(context)->names.push_back(NameOf(child));
}

// Reads through the slot, the address of the parent's pointer, so that both walkers record names
// in the same form and can be compared.
void RecordSlot(AstNode** slot, void* context) {
  static_cast<Visits*>(context)->names.push_back(NameOf(*slot));
}

TEST_F(AstTest, WalkersVisitChildrenInOrder) {
  AstNode* root = BuildEveryKind();
  // Each row lists the children in the order they must be visited. For the switch this is the
  // subject "k", then for each case its values and its body ("1", "z", "#30", then "2", "z",
  // "#30"), and the default body "d1", "d2" last.
  struct Expect {
    uint32_t kind;
    std::vector<std::string> children;
  } expect[] = {
      {AST_FUNCTION, {"#2", "w"}},
      {AST_LET, {"0x10"}},
      {AST_IMPORT, {}},
      {AST_IF, {"true", "#30", "#14"}},
      {AST_WHILE, {"go", "#2"}},
      {AST_FOR, {"i", "s", "#2"}},  // the absent condition is skipped
      {AST_EXPRESSION_STATEMENT, {"e"}},
      {AST_EXPORT, {}},
      {AST_THROW, {"err"}},
      {AST_UNARY, {"n"}},
      {AST_THIS, {}},
      {AST_OBJECT_LITERAL, {"1", "v"}},
      {AST_SWITCH, {"k", "1", "z", "#30", "2", "z", "#30", "d1", "d2"}},
      {AST_FOREACH, {"map", "#2"}},
      {AST_CONST, {"3.14"}},
      {AST_BREAKPOINT, {"nil"}},
      {AST_CALL, {"Area", "2", "3"}},
      {AST_ARRAY_LITERAL, {"1", "s"}},
      {AST_MEMBER, {"o"}},
      {AST_INDEX, {"a", "0"}},
      {AST_ITER, {"0", "10", "#2"}},
      {AST_GUARD, {"g"}},
      {AST_CAST, {"f"}},
      {AST_TRY, {"#2", "#2", "#2"}},
      {AST_TERNARY, {"c", "1", "2"}},
      {AST_CLASS, {"#0", "#1"}},
      {AST_ASSIGN, {"t", "7"}},
      {AST_YIELD, {"y"}},
      {AST_AWAIT, {"p"}},
      {AST_NEW, {"#24", "1", "#2"}},
      {AST_ENUM, {}},
  };
  // Has to stop the test rather than just record a failure, since the loop below uses the same
  // index for the tree and for the table.
  ASSERT_EQ(static_cast<size_t>(root->block.count), sizeof(expect) / sizeof(expect[0]));
  for (int32_t i = 0; i < root->block.count; i++) {
    AstNode* n = root->block.items[i];
    ASSERT_EQ(n->kind, expect[i].kind);
    Visits plain, slots;
    ForEachAstChild(n, RecordChild, &plain);
    ForEachAstChildSlot(n, RecordSlot, &slots);
    EXPECT_EQ(plain.names, expect[i].children) << "kind " << n->kind;
    std::vector<std::string> with_property = expect[i].children;
    if (n->kind == AST_MEMBER) with_property.push_back("field");  // the slot walk also offers the name
    EXPECT_EQ(slots.names, with_property) << "kind " << n->kind;
  }
  Visits none;
  // A null tree and a null callback are both accepted and visit nothing. The root passed with the
  // null callback has children, so a missing check would end in a call through a null pointer.
  ForEachAstChild(nullptr, RecordChild, &none);
  ForEachAstChild(root, nullptr, &none);
  ForEachAstChildSlot(root, nullptr, &none);
  AstNode* empty = Node(AST_BLOCK);
  empty->block.count = 3;  // no items array: nothing is visited
  ForEachAstChild(empty, RecordChild, &none);
  EXPECT_TRUE(none.names.empty());
  // Freeing must also cope with a count of 3 and no array, as the walker does above.
  FreeAst(empty);
  CheckCloneMatches(root);
  FreeAst(root);
}

// The slot walker passes the address of the parent's own field, so assigning through it changes
// the tree itself. The plain walker hands over only the child and could not do this.
TEST_F(AstTest, SlotWalkerReplacesChildren) {
  AstNode* sum = Node(AST_BINARY);
  sum->binary.op = TOKEN_PLUS;
  sum->binary.left = Ident("a");
  sum->binary.right = Ident("b");
  // Replace every identifier by a literal, as constant folding would.
  ForEachAstChildSlot(
      sum,
      [](AstNode** slot, void*) {
        // The old node is kept aside because its name decides the replacement, "a" becoming 1 and
        // "b" becoming 2. It is freed only after that, when the tree no longer points at it.
        AstNode* old = *slot;
        *slot = Lit(LIT_INT, old->identifier.name[0] == 'a' ? "1" : "2");
        FreeAst(old);
      },
      nullptr);
  EXPECT_EQ(sum->binary.left->kind, AST_LITERAL);
  EXPECT_STREQ(sum->binary.left->literal.text, "1");
  EXPECT_STREQ(sum->binary.right->literal.text, "2");
  CheckCloneMatches(sum);
  FreeAst(sum);
}

// ---- small utilities --------------------------------------------------------------------------

TEST_F(AstTest, IsTruthyLiteral) {
  // Only integers and booleans can be true here. Integers may be hexadecimal or negative, but text
  // that is not a number, is missing or does not fit, such as the twenty nines, counts as false.
  // Booleans must read exactly "true", so "True" fails, and a float such as "1.0" is false
  // whatever its value.
  struct Case {
    uint32_t literal_kind;
    const char* text;
    bool truthy;
  } cases[] = {
      {LIT_INT, "1", true},      {LIT_INT, "0x10", true},  {LIT_INT, "-3", true},     {LIT_BOOL, "true", true},
      {LIT_INT, "0", false},     {LIT_INT, "0x0", false},  {LIT_INT, "zz", false},    {LIT_INT, nullptr, false},
      {LIT_INT, "99999999999999999999", false},            {LIT_BOOL, "false", false},
      {LIT_BOOL, "True", false}, {LIT_STRING, "x", false}, {LIT_FLOAT, "1.0", false}, {LIT_CHAR, "a", false},
      {LIT_NIL, nullptr, false},
  };
  for (const Case& c : cases) {
    AstNode* lit = Lit(c.literal_kind, c.text);
    EXPECT_EQ(IsTruthyLiteral(lit), c.truthy) << (c.text ? c.text : "null") << " kind " << c.literal_kind;
    // The answer depends on the literal kind and text, so a copy that lost either would give a
    // different result for the true cases.
    AstNode* copy = CloneAstNode(lit);
    EXPECT_EQ(IsTruthyLiteral(copy), c.truthy);
    FreeAst(copy);
    FreeAst(lit);
  }
  EXPECT_TRUE(IsTruthyLiteral(nullptr));  // for (;;)
  // An identifier spelled "true" is not a literal, so its value is not known statically and the
  // test must say no.
  AstNode* id = Ident("true");
  EXPECT_FALSE(IsTruthyLiteral(id));
  FreeAst(id);
}

TEST_F(AstTest, AppendAstChildGrowsByOne) {
  AstNode* block = Node(AST_BLOCK);
  for (int i = 0; i < 5; i++) {
    // The block takes over the new node. The temporary string from to_string lives until the call
    // has finished, and Ident has made its own copy by then.
    ASSERT_TRUE(AppendAstChild(block, Ident(std::to_string(i).c_str())));
    EXPECT_EQ(block->block.count, i + 1);
  }
  for (int i = 0; i < 5; i++) EXPECT_EQ(std::string(block->block.items[i]->identifier.name), std::to_string(i));
  // A null block is refused with false instead of being dereferenced.
  EXPECT_FALSE(AppendAstChild(nullptr, nullptr));
  CheckCloneMatches(block);
  FreeAst(block);
}

TEST_F(AstTest, NodesAreZeroFilledAndAccounted) {
  uint64_t before = heap_->allocated_bytes;
  AstNode* n = NewAstNode(AST_CALL);
  EXPECT_EQ(n->kind, AST_CALL);
  EXPECT_EQ(n->line, 0u);
  EXPECT_EQ(n->label, nullptr);
  EXPECT_EQ(n->type, 0u);
  EXPECT_EQ(n->call.callee, nullptr);
  EXPECT_EQ(n->call.resolved_callee, nullptr);
  // A lower bound only, since the allocator may count more than the bare node size.
  EXPECT_GE(heap_->allocated_bytes, before + sizeof(AstNode));
  // SetUp put the counter at 0, so exactly one node has been counted.
  EXPECT_EQ(g_ast_node_count, 1u);
  FreeAst(n);
}

// ---- the node budget ------------------------------------------------------------------------------

// Makes (and frees) n nodes; returns what the error log printed meanwhile.
std::string MakeNodes(uint64_t n) {
  testing::internal::CaptureStderr();
  // Freeing each node at once keeps memory use flat over 250,000 rounds. It does not give budget
  // back: g_ast_node_count counts nodes made, not nodes alive.
  for (uint64_t i = 0; i < n; i++) FreeAst(NewAstNode(AST_THIS));
  return testing::internal::GetCapturedStderr();
}

// Advances by one character after each hit, so overlapping matches count as well: "aa" occurs
// twice in "aaa". The budget test needs the number of messages, not merely whether there is one.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) count++;
  return count;
}

TEST_F(AstTest, BudgetMessageOncePerFile) {
  const std::string message =
      "big.ks: too many syntax nodes in one file (limit 250000).\n"
      "  This budget is per source file and is not shared with imports.\n"
      "  Split this file into modules and import them.\n";
  SetAstFileName("big.ks");
  // Exactly the limit is still allowed; the error comes with the first node beyond it.
  EXPECT_EQ(MakeNodes(MAX_AST_NODES_PER_FILE), "");
  EXPECT_FALSE(CompileErrorFlag);
  std::string err = MakeNodes(1);  // the 250,001st node
  EXPECT_EQ(Count(err, message), 1u) << err;
  EXPECT_TRUE(CompileErrorFlag);
  EXPECT_EQ(MakeNodes(10), "");  // nodes are still made, silently
  // The counter keeps rising past the limit: 250,000 nodes, then 1 that was reported, then 10
  // silent ones, which makes 250,011.
  EXPECT_EQ(g_ast_node_count, MAX_AST_NODES_PER_FILE + 11);

  // The next file starts again at 0, and without a name says "<source>".
  CompileErrorFlag = false;
  // A new file needs both resets. With the flag still set the message would be suppressed, and
  // with the old count the file would start over its budget.
  g_ast_node_count = 0;
  SetAstFileName(nullptr);
  EXPECT_EQ(MakeNodes(MAX_AST_NODES_PER_FILE), "");
  err = MakeNodes(1);
  EXPECT_EQ(Count(err, "<source>: too many syntax nodes in one file (limit 250000).\n"), 1u) << err;

  // Clones count against the same budget.
  CompileErrorFlag = false;
  // Starts at 249,999, so that the two nodes of a tiny tree straddle the limit without making a
  // quarter of a million nodes again.
  g_ast_node_count = MAX_AST_NODES_PER_FILE - 1;
  SetAstFileName("clone.ks");
  testing::internal::CaptureStderr();
  AstNode* pair = Node(AST_BINARY);  // node 250,000
  pair->binary.left = Ident("a");    // node 250,001: reported
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "clone.ks: too many syntax nodes"), 1u) << err;
  testing::internal::CaptureStderr();
  AstNode* copy = CloneAstNode(pair);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // already reported for this file
  // From 249,999, the pair and its left operand add 2 and their copies add 2 more, which gives
  // 250,003. The right operand is null and costs nothing.
  EXPECT_EQ(g_ast_node_count, MAX_AST_NODES_PER_FILE + 3);
  FreeAst(pair);
  FreeAst(copy);
}

// With an error already on record, going over the limit prints nothing more, and the flag stays
// set. The counter starts at the limit, so all five nodes made here are beyond it.
TEST_F(AstTest, BudgetIsSilentAfterAnEarlierError) {
  CompileErrorFlag = true;  // an earlier compile error
  g_ast_node_count = MAX_AST_NODES_PER_FILE;
  EXPECT_EQ(MakeNodes(5), "");
  EXPECT_TRUE(CompileErrorFlag);
}

}  // namespace
}  // namespace kestro
