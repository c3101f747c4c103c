#include "cmd/commands.h"

#include <cstdio>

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
  std::printf(
      "# bash completion for %s\n"
      "_%s_complete() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W \"%s\" -- \"$cur\"))\n"
      "  elif [[ \"$cur\" == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"%s --help\" -- \"$cur\"))\n"
      "  fi\n"
      "}\n"
      "complete -F _%s_complete %s\n",
      root.Name().c_str(), root.Name().c_str(), words.c_str(), flags.c_str(), root.Name().c_str(),
      root.Name().c_str());
  return Error();
}

}  // namespace nq::cmd
