/*
 * Resolves a command line against a tree of commands, parses the flags of the command it lands on,
 * and runs it or prints help. Execute drives this: it descends one command word at a time, then
 * hands the leftover arguments to that command's FlagSet. Parents own their children, while
 * children keep a plain pointer back, which paths and output climb. The output stream sits on the
 * root alone, so it is set before a command body runs.
 */
#include "cmd/command.h"

#include "core/strings.h"
#include <algorithm>
#include <iostream>

namespace nq::cli {
namespace {

constexpr size_t kMinNamePadding = 11;

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

std::string Pad(const std::string& s, size_t n) {
  return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
}

// The words of `args` that are not flags or flag values, as far as the flags
// of `cmd` tell which flags take a value.
std::vector<std::string> StripFlags(const std::vector<std::string>& args, const Command& cmd) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    bool has_eq = s.find('=') != std::string::npos;
    if (s.rfind("--", 0) == 0 && !has_eq) {
      auto f = cmd.Flags().Lookup(std::string_view(s).substr(2));
      // An unknown flag is assumed to take a value, like a known one that is not boolean. If cmd
      // does not know --timeout, the arguments --timeout 5 update give the single word update.
      // With at most one argument left, that one is the value, so the scan ends.
      if (!f || f->type != FlagType::kBool) {
        if (args.size() - i - 1 <= 1) break;
        ++i;
      }
      continue;
    }
    if (s.size() == 2 && s[0] == '-' && !has_eq) {
      auto f = cmd.Flags().LookupShort(s[1]);
      if (!f || f->type != FlagType::kBool) {
        if (args.size() - i - 1 <= 1) break;
        ++i;
      }
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

std::vector<std::string> WithoutFirst(const std::vector<std::string>& args, const std::string& x) {
  std::vector<std::string> out;
  bool removed = false;
  for (const auto& a : args) {
    if (!removed && a == x) {
      removed = true;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

// Edit distance, ignoring case, with two rows: prev holds the distances for the first i - 1
// characters of a, cur those for i. The swap leaves the newest row in prev, so the result is read
// there.
size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = std::tolower(a[i - 1]) == std::tolower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

// Takes ownership and returns a pointer that stays valid when more children are added, since the
// vector moves the unique_ptrs and not the commands.
Command* Command::AddCommand(std::unique_ptr<Command> c) {
  c->parent_ = this;
  max_child_name_ = std::max(max_child_name_, c->Name().size());
  children_.push_back(std::move(c));
  return children_.back().get();
}

void Command::AddFlagsFrom(const FlagSet& from) {
  for (const auto& f : from.Ordered()) flags_.Add(f);
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

std::ostream& Command::Out() {
  Command* r = Root();
  return r->out_ ? *r->out_ : std::cout;
}

std::string Command::Name() const {
  size_t sp = use_.find(' ');
  return sp == std::string::npos ? use_ : use_.substr(0, sp);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use_ : use_;
  if (flags_.HasVisible() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// Recurses through HasAvailableSubCommands, so a command without a body is available only if
// something visible and runnable sits below it.
bool Command::IsAvailable() const {
  if (hidden_) return false;
  if (parent_ && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
}

// all_of is true for an empty list, so a visible command with neither body nor children is a help
// topic; a group is one only if all its children are.
bool Command::IsHelpTopic() const {
  if (Runnable() || hidden_) return false;
  return std::all_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsHelpTopic(); });
}

Command* Command::FindChild(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// Runs when a command is parsed or shown, not when it is built, so commands that copied flags from
// each other still get a help record with their own name. The letters h and v are used only when
// no other flag has them.
void Command::EnsureHelpFlag() {
  if (flags_.Lookup("help")) return;
  auto f = NewBool("help", flags_.LookupShort('h') ? "" : "h", false, "help for " + Name());
  flags_.Add(f);
  if (!parent_ && !version_.empty() && !flags_.Lookup("version")) {
    flags_.Add(NewBool("version", flags_.LookupShort('v') ? "" : "v", false, "version for " + Name()));
  }
}

std::string Command::UsageText() {
  // Must come first, because UseLine and the Flags section below depend on which flags exist.
  EnsureHelpFlag();
  std::vector<Command*> sorted;
  for (auto& c : children_) sorted.push_back(c.get());
  std::sort(sorted.begin(), sorted.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  bool subs = HasAvailableSubCommands();
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (subs) out += "\n  " + CommandPath() + " [command]";
  if (!example_.empty()) out += "\n\nExamples:\n" + example_;
  if (subs) {
    out += "\n\nAvailable Commands:";
    size_t pad = std::max(kMinNamePadding, max_child_name_);
    for (Command* c : sorted) {
      // IsAvailable rejects the built-in help command, so it is let in by name.
      if (c->IsAvailable() || c->Name() == "help") out += "\n  " + Pad(c->Name(), pad) + " " + c->Short();
    }
  }
  if (flags_.HasVisible()) out += "\n\nFlags:\n" + TrimRight(flags_.Usages());
  std::vector<Command*> topics;
  for (Command* c : sorted) {
    if (c->IsHelpTopic()) topics.push_back(c);
  }
  if (!topics.empty()) {
    size_t pad = kMinNamePadding;
    for (Command* c : topics) pad = std::max(pad, c->CommandPath().size());
    out += "\n\nAdditional help topics:";
    for (Command* c : topics) out += "\n  " + Pad(c->CommandPath(), pad) + " " + c->Short();
  }
  if (subs) out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

std::string Command::HelpText() {
  std::string out;
  const std::string& text = long_.empty() ? short_ : long_;
  if (!text.empty()) out += TrimRight(text) + "\n\n";
  if (Runnable() || !children_.empty()) out += UsageText();
  return out;
}

namespace {

// Finds the command named by the leading words of `args`; `rest` gets the
// arguments left for it. An error for words the root does not know.
Command* Find(Command& root, const std::vector<std::string>& args, std::vector<std::string>* rest,
              Error* err) {
  Command* cmd = &root;
  std::vector<std::string> a = args;
  for (;;) {
    // Stripped again at each level, because the flags of cmd decide which words are flag values.
    // For broker bootstrap --x, the first pass descends to broker and leaves bootstrap --x, the
    // second reaches bootstrap and leaves --x.
    auto words = StripFlags(a, *cmd);
    if (words.empty()) break;
    Command* next = nullptr;
    for (const auto& c : cmd->Children()) {
      if (c->Name() == words[0]) next = c.get();
    }
    if (!next) break;
    a = WithoutFirst(a, words[0]);
    cmd = next;
  }
  *rest = a;
  // Leftover words are an error only at the root; below it they stay in rest and become positional
  // arguments.
  if (cmd == &root && !root.Children().empty()) {
    auto words = StripFlags(a, *cmd);
    if (!words.empty()) {
      std::string msg = "unknown command " + Quote(words[0]) + " for " + Quote(root.CommandPath());
      std::vector<std::string> suggestions;
      for (const auto& c : root.Children()) {
        if (c->Hidden() || (!c->Runnable() && c->Children().empty())) continue;
        if (c->Name() == "help") continue;
        // Accepts near misses and prefixes: srve is one edit from serve, while up is four edits
        // from update but begins it.
        if (Levenshtein(words[0], c->Name()) <= 2 || strings::Lower(c->Name()).rfind(strings::Lower(words[0]), 0) == 0) {
          suggestions.push_back(c->Name());
        }
      }
      if (!suggestions.empty()) {
        msg += "\n\nDid you mean this?\n";
        for (const auto& s : suggestions) msg += "\t" + s + "\n";
      }
      *err = NewError(msg);
    }
  }
  return cmd;
}

}  // namespace

int Command::Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err) {
  root.out_ = &out;
  // Added before the lookup so that help resolves like other commands, and only once per root.
  if (!root.children_.empty() && !root.help_command_) {
    auto help = std::make_unique<Command>("help [command]", "Help about any command");
    help->SetLong("Help provides help for any command in the application.\nSimply type " +
                  root.Name() + " help [path to command] for full details.");
    Command* rootp = &root;
    help->SetRun([rootp, &out, &err](Command&, const std::vector<std::string>& a) -> Error {
      std::vector<std::string> rest;
      Error ferr;
      Command* target = Find(*rootp, a, &rest, &ferr);
      // An unknown topic is reported on err with the root usage, yet the exit code is 0 because
      // the body returns no error.
      if (ferr || (target == rootp && !a.empty())) {
        std::string topic = "[";
        for (size_t i = 0; i < a.size(); ++i) topic += (i ? " `" : "`") + a[i] + "`";
        err << "Unknown help topic " << topic << "]\n" << rootp->UsageText();
        return Error();
      }
      out << target->HelpText();
      return Error();
    });
    root.help_command_ = root.AddCommand(std::move(help));
  }

  std::vector<std::string> rest;
  Error ferr;
  Command* cmd = Find(root, args, &rest, &ferr);
  if (ferr) {
    err << "Error: " << ferr.Message() << "\n";
    return 1;
  }
  // Parse rejects unknown flags, so --help has to exist by now; this also keeps the lookup of help
  // below from being null.
  cmd->EnsureHelpFlag();
  std::vector<std::string> positional;
  if (Error e = cmd->flags_.Parse(rest, &positional)) {
    err << "Error: " << e.Message() << "\n";
    return 1;
  }
  // Checked after parsing, so a bad flag is reported even when --help is given too.
  if (cmd->flags_.Lookup("help")->boolean) {
    out << cmd->HelpText();
    return 0;
  }
  if (!cmd->parent_ && !cmd->version_.empty()) {
    if (auto v = cmd->flags_.Lookup("version"); v && v->boolean) {
      out << cmd->Name() << " " << cmd->version_ << "\n";
      return 0;
    }
  }
  // A group or root without a body shows its help and counts as success.
  if (!cmd->Runnable()) {
    out << cmd->HelpText();
    return 0;
  }
  if (Error e = cmd->run_(*cmd, positional)) {
    err << "Error: " << e.Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace nq::cli
