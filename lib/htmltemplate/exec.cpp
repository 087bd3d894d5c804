// The executor: walks the trees with the escaper pass's plan and writes the page. It decides
// nothing about escaping itself.

#include "htmltemplate/exec.h"

#include "htmltemplate/escape.h"
#include "htmltemplate/funcs.h"

namespace htmltemplate::internal {

namespace {

// Small writes are gathered and handed to the writer in pieces of about this size.
constexpr size_t kFlushAt = 8192;

// One execution, used once: run() starts it, and list(), node(), range() and call() recurse over
// the trees. Errors travel back as false or Flow::Stop, with their text kept in err_. References
// to the dot point to Vals held by the calling functions, never into vars_, because call() may
// reallocate vars_ while they are in use.
class Exec {
 public:
  Exec(const Plan& plan, Writer& w, std::uint64_t max_steps)
      : plan_(plan), w_(w), max_steps_(max_steps) {}

  std::string run(const Value& data) {
    // Execution starts at instance 0. Its tree needs at least one slot, since slot 0 receives the
    // data.
    const Instance& root = plan_.instances[0];
    tree_ = root.tree;
    Val dot = Val::borrow(data);
    vars_.resize(static_cast<size_t>(root.tree->slots));
    vars_[0] = dot;
    // Printed values are appended before the size is checked, so the spare 1024 bytes let a short
    // one pass kFlushAt without a reallocation.
    buf_.reserve(kFlushAt + 1024);
    list(root, root.tree->root, dot, 0);
    // Even after an error: what was rendered before it belongs to the page.
    if (!write_failed_) flush();
    return err_;
  }

 private:
  // How a node or list ended. Break and Continue climb through the enclosing lists until range()
  // takes them; Stop means that an error is already recorded, and it unwinds everything.
  enum class Flow { Normal, Break, Continue, Stop };

  // The first error wins, so a later failure of the last flush in run() can't hide the cause. The
  // result is always false, which lets callers fail and return in one statement.
  bool fail(const std::string& msg) {
    if (err_.empty())
      err_ =
          tree_->file + ":" + std::to_string(line_) + ": executing \"" + tree_->name + "\": " + msg;
    return false;
  }

  bool flush() {
    if (buf_.empty()) return true;
    bool ok = w_.write(buf_);
    buf_.clear();
    if (!ok) {
      // Keeps run() from writing once more to a sink that has already refused bytes.
      write_failed_ = true;
      return fail("writing the page failed");
    }
    return true;
  }

  // Text that would take the buffer past kFlushAt flushes it first, which keeps the page in order.
  // With 8000 bytes gathered, a text of 300 flushes them and starts the new buffer; one of 9000
  // flushes them and goes straight to the writer without a copy.
  bool emit_text(std::string_view text) {
    if (buf_.size() + text.size() > kFlushAt) {
      if (!flush()) return false;
      if (text.size() >= kFlushAt) {
        if (w_.write(text)) return true;
        write_failed_ = true;
        return fail("writing the page failed");
      }
    }
    buf_ += text;
    return true;
  }

  Flow list(const Instance& inst, const NodeList& nodes, const Val& dot, size_t base) {
    // Templates that call each other come through here at each level, so endless recursion ends in
    // an error. Nested pipelines in arg() share the same counter.
    if (++depth_ > kMaxDepth) {
      fail("templates nested too deeply");
      return Flow::Stop;
    }
    Flow f = Flow::Normal;
    for (const Node& n : nodes) {
      f = node(inst, n, dot, base);
      if (f != Flow::Normal) break;
    }
    --depth_;
    return f;
  }

  Flow node(const Instance& inst, const Node& n, const Val& dot, size_t base) {
    // Set before anything can fail, because fail() reports this line.
    line_ = n.line;
    // A bound of 0 skips the count altogether; with a bound of 5 the sixth node fails.
    if (max_steps_ && ++steps_ > max_steps_) {
      fail("too many steps");
      return Flow::Stop;
    }
    // Looked up in the instance, not in the node, so that two instances of one tree can escape the
    // same node differently.
    const NodeInfo& info = inst.nodes[n.id];
    switch (n.kind) {
      case NodeKind::Text:
        // For a text node, aux is an index into the plan's own texts, and a negative one keeps the
        // node's text. For a call, the same field is the index of the callee's instance.
        return emit_text(info.aux >= 0 ? std::string_view(plan_.texts[info.aux]) : n.text)
                   ? Flow::Normal
                   : Flow::Stop;
      case NodeKind::Print: {
        if (const Arg* a = plain_operand(n.pipe)) {
          // The common case, a field of the dot or of a variable: no copies at all.
          const Value* v = a->kind == ArgKind::Variable ? &vars_[base + a->slot].get() : &dot.get();
          v = fields(v, a->fields);
          if (!v) return Flow::Stop;
          if (v->kind() == Value::Kind::Text && info.esc == Escaping{Esc::None, Outer::Html, false})
            escape_html(buf_, v->as_text());
          else
            append_escaped(buf_, *v, info.esc, scratch_);
          // The check follows the append, so a long value stands whole in the buffer and is
          // written in one piece with what came before it.
          if (buf_.size() >= kFlushAt && !flush()) return Flow::Stop;
          return Flow::Normal;
        }
        Val v;
        if (!pipeline(n.pipe, dot, base, v, true)) return Flow::Stop;
        // A pipeline that sets variables prints nothing; pipeline() has already stored the value.
        if (!n.pipe.decls.empty()) return Flow::Normal;
        append_escaped(buf_, v.get(), info.esc, scratch_);
        if (buf_.size() >= kFlushAt && !flush()) return Flow::Stop;
        return Flow::Normal;
      }
      case NodeKind::If:
      case NodeKind::With: {
        Val v;
        if (!pipeline(n.pipe, dot, base, v, true)) return Flow::Stop;
        // Only a true With changes the dot, and only for its body; the alternative keeps the outer
        // one.
        if (truth(v.get())) return list(inst, n.body, n.kind == NodeKind::With ? v : dot, base);
        return list(inst, n.alt, dot, base);
      }
      case NodeKind::Range:
        return range(inst, n, dot, base);
      case NodeKind::Call:
        return call(n, info, dot, base);
      case NodeKind::Break:
        return Flow::Break;
      case NodeKind::Continue:
        return Flow::Continue;
    }
    return Flow::Normal;
  }

  Flow range(const Instance& inst, const Node& n, const Val& dot, size_t base) {
    Val v;
    // With assign false the variables don't receive the list itself; the loop sets them for each
    // item. v holds the list throughout, so a body that reassigns the variable it came from
    // doesn't disturb the iteration.
    if (!pipeline(n.pipe, dot, base, v, false)) return Flow::Stop;
    const Value& l = v.get();
    if (l.kind() != Value::Kind::List && l.kind() != Value::Kind::Null) {
      fail(std::string("range can't iterate over ") + kind_name(l));
      return Flow::Stop;
    }
    const auto& decls = n.pipe.decls;
    size_t count = l.kind() == Value::Kind::List ? l.as_list().size() : 0;
    for (size_t i = 0; i < count; ++i) {
      Val e = v.part(l.as_list()[i]);
      // One variable gets the item; two get the index and the item, so [a b] gives 0 and a, then 1
      // and b.
      if (decls.size() == 1) {
        vars_[base + decls[0]] = e;
      } else if (decls.size() == 2) {
        vars_[base + decls[0]] = Val::make(Value::integer(static_cast<std::int64_t>(i)));
        vars_[base + decls[1]] = e;
      }
      Flow f = list(inst, n.body, e, base);
      if (f == Flow::Stop) return f;
      if (f == Flow::Break) break;
    }
    // Null counts as an empty list. The alternative runs outside the loop, so a break in it is
    // handed to an enclosing range.
    if (count == 0 && !n.alt.empty()) return list(inst, n.alt, dot, base);
    return Flow::Normal;
  }

  Flow call(const Node& n, const NodeInfo& info, const Val& dot, size_t base) {
    Val arg;
    // Evaluated in the caller's frame, before the callee's exists. Without a pipeline the callee's
    // dot is null.
    if (!n.pipe.cmds.empty() && !pipeline(n.pipe, dot, base, arg, true)) return Flow::Stop;
    const Instance& callee = plan_.instances[info.aux];
    // Frames are stacked in vars_ and addressed by their base: if the caller's 3 slots fill it,
    // the callee's frame starts at 3 and its slot 1 is vars_[4].
    size_t frame = vars_.size();
    vars_.resize(frame + static_cast<size_t>(callee.tree->slots));
    vars_[frame] = arg;
    const Tree* caller = tree_;
    tree_ = callee.tree;
    Flow f = list(callee, callee.tree->root, arg, frame);
    if (f == Flow::Stop) return f;
    // Errors after the call must name the caller's file and line again.
    tree_ = caller;
    line_ = n.line;
    // Drops the callee's variables with the values they own, so the next call starts with null
    // slots.
    vars_.resize(frame);
    return Flow::Normal;
  }

  // Runs the commands from left to right, handing each result to the next; a built-in takes it as
  // its last argument. Only the final result goes to the variables.
  bool pipeline(const Pipeline& p, const Val& dot, size_t base, Val& out, bool assign) {
    Val cur;
    bool has = false;
    for (const Command& c : p.cmds) {
      Val r;
      if (!command(c, dot, base, has ? &cur : nullptr, r)) return false;
      cur = std::move(r);
      has = true;
    }
    if (assign)
      for (int slot : p.decls) vars_[base + static_cast<size_t>(slot)] = cur;
    out = std::move(cur);
    return true;
  }

  bool command(const Command& c, const Val& dot, size_t base, Val* piped, Val& out) {
    const Arg& a0 = c.args[0];
    if (a0.kind != ArgKind::Func) return arg(a0, dot, base, out);
    if (a0.func == Func::And || a0.func == Func::Or) {
      // Stops at the first operand that decides the result, and yields that operand.
      const bool is_and = a0.func == Func::And;
      for (size_t k = 1; k < c.args.size(); ++k) {
        if (!arg(c.args[k], dot, base, out)) return false;
        // And stops at the first false operand, Or at the first true one: "and 1 0 2" yields 0,
        // "or 0 5 2" yields 5.
        if (truth(out.get()) != is_and) return true;
      }
      // No operand decided, so the last one is the result: the piped value if there is one, else
      // the operand still in out.
      if (piped) out = std::move(*piped);
      return true;
    }
    std::vector<Val> args;
    args.reserve(c.args.size());
    for (size_t k = 1; k < c.args.size(); ++k) {
      args.emplace_back();
      if (!arg(c.args[k], dot, base, args.back())) return false;
    }
    if (piped) args.push_back(std::move(*piped));
    std::string err = call_builtin(a0.func, args, out);
    if (!err.empty()) return fail(err);
    return true;
  }

  // The operand of a pipeline that is just the dot, a variable or a field chain of them.
  static const Arg* plain_operand(const Pipeline& p) {
    // Pipelines with variables are left out because they must assign and print nothing.
    if (!p.decls.empty() || p.cmds.size() != 1 || p.cmds[0].args.size() != 1) return nullptr;
    const Arg& a = p.cmds[0].args[0];
    return a.kind == ArgKind::Dot || a.kind == ArgKind::Field || a.kind == ArgKind::Variable
               ? &a
               : nullptr;
  }

  // Follows a field chain; nullptr (after failing) when a field is missing.
  const Value* fields(const Value* v, const std::vector<std::string_view>& names) {
    for (std::string_view name : names) {
      if (v->kind() != Value::Kind::Record) {
        fail("can't read field \"" + std::string(name) + "\" of " + kind_name(*v));
        return nullptr;
      }
      const Value* f = v->field(name);
      if (!f) {
        fail("record has no field \"" + std::string(name) + "\"");
        return nullptr;
      }
      v = f;
    }
    return v;
  }

  bool arg(const Arg& a, const Val& dot, size_t base, Val& out) {
    switch (a.kind) {
      case ArgKind::Dot:
      case ArgKind::Field:
        out = dot;
        break;
      case ArgKind::Variable:
        out = vars_[base + static_cast<size_t>(a.slot)];
        break;
      case ArgKind::Pipe:
        if (++depth_ > kMaxDepth) return fail("pipelines nested too deeply");
        if (!pipeline(*a.pipe, dot, base, out, true)) return false;
        --depth_;
        break;
      case ArgKind::Nil:
        out = Val();
        return true;
      case ArgKind::Func:
        return fail("function in operand position");
      default:
        // Literals live in the tree, which outlives the execution.
        out = Val::borrow(a.lit);
        return true;
    }
    if (a.fields.empty()) return true;
    const Value* f = fields(&out.get(), a.fields);
    if (!f) return false;
    out.p = f;  // `own`, if any, keeps the record and so the field alive
    return true;
  }

  const Plan& plan_;
  Writer& w_;
  const std::uint64_t max_steps_;
  std::uint64_t steps_ = 0;
  int depth_ = 0;
  const Tree* tree_ = nullptr;
  int line_ = 0;
  std::vector<Val> vars_;
  std::string buf_;
  std::string scratch_;
  std::string err_;
  bool write_failed_ = false;
};

}  // namespace

std::string execute_bounded(const Set& set, std::string_view name, const Value& data, Writer& out,
                            std::uint64_t max_steps) {
  const SetData* d = SetAccess::data(set);
  if (!d) return "execute: the set is empty";
  auto it = d->templates.find(name);
  if (it == d->templates.end())
    return "no template \"" + std::string(name) + "\" in set \"" + d->name + "\"";
  Plan plan;
  // This comes before any output, so a failed analysis leaves the page unwritten. The plan must
  // stay alive here, since Exec keeps only a reference to it.
  std::string err = analyse(*d, *it->second, plan);
  if (!err.empty()) return err;
  return Exec(plan, out, max_steps).run(data);
}

}  // namespace htmltemplate::internal

namespace htmltemplate {

std::string execute(const Set& set, std::string_view name, const Value& data, Writer& out) {
  // A bound of 0 lifts the limit on steps; the limit on depth still holds.
  return internal::execute_bounded(set, name, data, out, 0);
}

}  // namespace htmltemplate
