#include "htmltemplate/escape.h"

#include <map>

#include "htmltemplate/context.h"

namespace htmltemplate::internal {

namespace {

// Bounds the work on hostile templates (many branches calling many templates).
constexpr long kMaxSteps = 2000000;

class Analyser {
 public:
  Analyser(const SetData& set, Plan& plan) : set_(set), plan_(plan) {}

  std::string run(const Tree& root) {
    Context end;
    instantiate(&root, Context{}, end);
    // A page left inside a tag, a script or a comment would swallow whatever the browser puts
    // after it; only a template that is called gets to end elsewhere.
    if (err_.empty() && end.state != State::Text)
      fail(&root, root.line, "the page ends in " + describe(end) + ", not in HTML text");
    return err_;
  }

 private:
  struct Memo {
    int id = 0;
    Context end;
    bool done = false;
    bool assumed = false;  // a recursive call took the start context as the end
  };
  struct Loop {
    std::vector<Context> continues, breaks;
  };

  // Keeps the first message only, since later ones may just follow from it, and returns an Error
  // context so that callers can pass the failure straight on.
  Context fail(const Tree* t, int line, const std::string& msg) {
    if (err_.empty())
      err_ = t->file + ":" + std::to_string(line) + ": escaping \"" + t->name + "\": " + msg;
    Context e;
    e.state = State::Error;
    return e;
  }

  // Looks the instance up afresh each time: a nested call may grow plan_.instances and move its
  // elements, so a reference must not be held across a walk.
  NodeInfo& info(int inst, const Node& n) { return plan_.instances[inst].nodes[n.id]; }

  int instantiate(const Tree* t, const Context& c, Context& end) {
    auto key = std::make_pair(t, c);
    auto it = memo_.find(key);
    if (it != memo_.end()) {
      if (!it->second.done) {
        // A recursive call can't know its end yet, so it takes the start context as a guess, which
        // is checked once the outer walk has finished.
        it->second.assumed = true;
        end = c;
      } else {
        end = it->second.end;
      }
      return it->second.id;
    }
    int id = static_cast<int>(plan_.instances.size());
    plan_.instances.push_back(Instance{t, std::vector<NodeInfo>(t->node_count)});
    // Entered before the walk, so that a recursive call finds this entry instead of starting
    // another instance without end.
    memo_[key] = Memo{id, c, false, false};
    // A callee has its own loops, so the caller's are set aside and come back after the walk.
    auto saved = std::move(loops_);
    loops_.clear();
    Context e = walk(id, t->root, c);
    loops_ = std::move(saved);
    if (!err_.empty()) return id;
    Memo& m = memo_[key];
    m.done = true;
    m.end = e;
    // The guess was used but proved wrong, so what follows the recursive call was analysed from
    // the wrong context. A template that starts in HTML text and calls itself must also end in
    // HTML text.
    if (m.assumed && e != c) {
      fail(t, t->line,
           "recursive template ends in " + describe(e) + " but starts in " + describe(c));
      return id;
    }
    end = e;
    return id;
  }

  Context walk(int inst, const NodeList& list, Context c) {
    const Tree* t = plan_.instances[inst].tree;
    if (++depth_ > kMaxDepth)
      return fail(t, list.empty() ? t->line : list[0].line, "templates nested too deeply");
    for (const Node& n : list) {
      if (!err_.empty()) break;
      if (++steps_ > kMaxSteps) {
        fail(t, n.line, "template too complex to escape");
        break;
      }
      if (c.state == State::Dead) break;  // the rest of the list is never reached
      c = step(inst, t, n, c);
    }
    --depth_;
    if (!err_.empty()) {
      Context e;
      e.state = State::Error;
      return e;
    }
    return c;
  }

  Context step(int inst, const Tree* t, const Node& n, const Context& c) {
    std::string e;
    switch (n.kind) {
      case NodeKind::Text: {
        std::string kept;
        bool changed = false;
        Context after = scan_text(c, n.text, &kept, changed, e);
        if (after.state == State::Error) return fail(t, n.line, e);
        // A loop body is walked again from a wider context; the last walk decides.
        info(inst, n).aux = -1;
        if (changed) {
          info(inst, n).aux = static_cast<int>(plan_.texts.size());
          plan_.texts.push_back(std::move(kept));
        }
        return after;
      }
      case NodeKind::Print: {
        if (!n.pipe.decls.empty()) return c;  // a declaration prints nothing
        Escaping esc;
        Context after;
        if (!escaping_at(c, esc, after, e)) return fail(t, n.line, e + " (in " + describe(c) + ")");
        info(inst, n).esc = esc;
        return after;
      }
      case NodeKind::If:
      case NodeKind::With: {
        Context a = walk(inst, n.body, c);
        Context b = n.alt.empty() ? c : walk(inst, n.alt, c);
        if (!err_.empty()) return a;
        Context j = join(a, b, e);
        if (j.state == State::Error)
          return fail(t, n.line,
                      std::string("{{") + (n.kind == NodeKind::If ? "if" : "with") + "}}: " + e);
        return j;
      }
      case NodeKind::Range:
        return range(inst, t, n, c);
      case NodeKind::Call: {
        auto it = set_.templates.find(n.text);
        if (it == set_.templates.end())
          return fail(t, n.line, "no such template \"" + std::string(n.text) + "\"");
        Context end;
        int id = instantiate(it->second.get(), c, end);
        info(inst, n).aux = id;
        return end;
      }
      case NodeKind::Break:
      case NodeKind::Continue: {
        auto& l = loops_.back();
        (n.kind == NodeKind::Break ? l.breaks : l.continues).push_back(c);
        Context d;
        d.state = State::Dead;
        return d;
      }
    }
    return c;
  }

  // A loop body must end in the context it starts in; its start is widened (joined with its
  // end) until it does.
  Context range(int inst, const Tree* t, const Node& n, const Context& c) {
    std::string e;
    Context start = c;
    Context exit;
    for (int pass = 0;; ++pass) {
      loops_.emplace_back();
      Context end = walk(inst, n.body, start);
      Loop l = std::move(loops_.back());
      loops_.pop_back();
      if (!err_.empty()) return end;
      // A continue goes on to the next element just as the body's end does, so its context counts
      // as one more end.
      for (const Context& k : l.continues) {
        end = join(end, k, e);
        if (end.state == State::Error) return fail(t, n.line, "{{range}}: {{continue}}: " + e);
      }
      Context next = join(start, end, e);
      if (next.state == State::Error)
        return fail(t, n.line,
                    "{{range}}: the loop body ends in " + describe(end) +
                        ", not where it starts, in " + describe(start));
      if (next == start) {
        // Settled: the list may run out here, or a break may leave from its own context, and what
        // follows must suit both.
        exit = start;
        for (const Context& b : l.breaks) {
          exit = join(exit, b, e);
          if (exit.state == State::Error) return fail(t, n.line, "{{range}}: {{break}}: " + e);
        }
        break;
      }
      // Four walks at most, passes 0 to 3; nested ranges multiply the count, which kMaxSteps
      // bounds as a whole.
      if (pass == 3)
        return fail(t, n.line, "{{range}}: the loop body doesn't settle in one context");
      start = next;
    }
    // The else branch runs for an empty list, so it starts from `c`, not from the widened start.
    Context other = n.alt.empty() ? c : walk(inst, n.alt, c);
    if (!err_.empty()) return other;
    Context j = join(exit, other, e);
    if (j.state == State::Error) return fail(t, n.line, "{{range}}: " + e);
    return j;
  }

  const SetData& set_;
  Plan& plan_;
  std::map<std::pair<const Tree*, Context>, Memo> memo_;
  std::vector<Loop> loops_;
  std::string err_;
  int depth_ = 0;
  long steps_ = 0;
};

}  // namespace

std::string analyse(const SetData& set, const Tree& root, Plan& plan) {
  return Analyser(set, plan).run(root);
}

}  // namespace htmltemplate::internal
