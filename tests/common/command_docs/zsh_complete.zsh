# zsh -f zsh_complete.zsh FOLDER LINE: prints, one a line, the words zsh's completion offers for
# LINE (Tab at its end) in an interactive zsh whose $fpath starts with FOLDER, which holds the
# completion functions under test. Each compadd's matches are printed from inside the completion
# widget, between two NUL lines the completion's pre- and post-hooks write.
zmodload zsh/zpty
zpty shell zsh -f -i
zpty -w shell "PS1= PROMPT= RPROMPT="
# The completion functions' dump, kept in FOLDER, spares the later runs the scan of $fpath.
zpty -w shell "fpath=(${(q)1} \$fpath); autoload -Uz compinit && compinit -u -d ${(q)1}/.zcompdump"
zpty -w shell "null-line() { echo -E - \$'\\0' }; compprefuncs=(null-line); comppostfuncs=(null-line exit)"
zpty -w shell "zstyle ':completion:*' list-grouped false; zstyle ':completion:*' insert-tab false"
zpty -w shell 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  local -a matches
  builtin compadd -A matches "$@"
  local match; for match in $matches; do print -r -- "MATCH:$match"; done
}'
# Enter does nothing from here on, so the line is completed and never run.
zpty -w shell "bindkey '^M' undefined; bindkey '^J' undefined; bindkey '^I' complete-word"
zpty -w shell "$2"$'\t'
integer nul_lines=0
local line
while zpty -r shell line; do
  line=${line%$'\n'}; line=${line%$'\r'}
  if [[ $line == *$'\0' ]]; then
    (( ++nul_lines >= 2 )) && break
    continue
  fi
  (( nul_lines == 1 )) && [[ $line == MATCH:* ]] && print -r -- ${line#MATCH:}
done
zpty -d shell
