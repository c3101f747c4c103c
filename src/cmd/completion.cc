/*
 * Writes a bash script that completes visible command names as the first word and, on a later word
 * starting with a dash, the flags of serve, whichever command was typed.
 */
#include "cmd/commands.h"

#include <ostream>

namespace nq::cmd {

Error RunCompletionBash(cli::Command& root) {
  std::string words;
  for (const auto& c : root.Children()) {
    if (c->Hidden()) continue;
    if (!words.empty()) words += ' ';
    words += c->Name();
  }
  std::string flags;
  for (const auto& c : root.Children()) {
    if (c->Name() != "serve") continue;
    for (const auto& f : c->Flags().Ordered()) {
      if (f->hidden) continue;
      if (!flags.empty()) flags += ' ';
      flags += "--" + f->name;
    }
  }
  const std::string name = root.Name();
  // --help is spelled out because serve gets that flag only when it is itself parsed or shown, so
  // the list above lacks it.
  root.Out() << "# bash completion for " << name << "\n"
             << "_" << name << "_complete() {\n"
             << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
             << "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
             << "    COMPREPLY=($(compgen -W \"" << words << "\" -- \"$cur\"))\n"
             << "  elif [[ \"$cur\" == -* ]]; then\n"
             << "    COMPREPLY=($(compgen -W \"" << flags << " --help\" -- \"$cur\"))\n"
             << "  fi\n"
             << "}\n"
             << "complete -F _" << name << "_complete " << name << "\n";
  return Error();
}

}  // namespace nq::cmd
