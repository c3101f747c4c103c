// A tree of commands with help topics, hidden commands and flags, run from the
// process arguments. Help and errors are written in one fixed layout:
// "Usage:", "Available Commands:", "Flags:", ... and "Error: <message>".
#pragma once

#include "cmd/flagset.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace nq::cli {

class Command;
using RunFunc = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  Command(std::string use, std::string short_help) : use_(std::move(use)), short_(std::move(short_help)) {}

  Command& SetLong(std::string s) { long_ = std::move(s); return *this; }
  Command& SetExample(std::string s) { example_ = std::move(s); return *this; }
  Command& SetHidden(bool h) { hidden_ = h; return *this; }
  Command& SetRun(RunFunc f) { run_ = std::move(f); return *this; }
  Command& SetVersion(std::string v) { version_ = std::move(v); return *this; }
  Command* AddCommand(std::unique_ptr<Command> c);

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  // Adds every flag of `from` (same records) that this command does not have yet.
  void AddFlagsFrom(const FlagSet& from);

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  const std::string& Short() const { return short_; }
  bool Hidden() const { return hidden_; }
  bool Runnable() const { return static_cast<bool>(run_); }
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* Root();
  // Standard output of the running command line.
  std::ostream& Out();

  // The help text: long (or short) help, a blank line, and the usage when the
  // command runs or has sub-commands.
  std::string HelpText();
  std::string UsageText();

  // Runs the command line (without the program name). Returns the exit code.
  static int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err);

 private:
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  bool IsHelpTopic() const;
  Command* FindChild(const std::string& name) const;
  void EnsureHelpFlag();
  Error RunParsed(const std::vector<std::string>& args, std::ostream& out, bool* handled);

  std::string use_, short_, long_, example_, version_;
  bool hidden_ = false;
  RunFunc run_;
  FlagSet flags_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  size_t max_child_name_ = 0;
  Command* help_command_ = nullptr;
  std::ostream* out_ = nullptr;  // set on the root while Execute runs
};

}  // namespace nq::cli
