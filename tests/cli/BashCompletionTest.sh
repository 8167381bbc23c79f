#!/usr/bin/env bash
# The bash completion of sorvik-cli against the program's own help: every
# command it lists and every option of each command is offered, the names
# some options take are those the help gives, and file names follow the
# options that name a file.
#   BashCompletionTest.sh SORVIK-CLI COMPLETION-FILE
set -u
cli=$1
# shellcheck source=/dev/null
source "$2"

failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The completion's offers for the last of the words, sorted, one a line.
offers() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _sorvik_cli sorvik-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    if ((${#COMPREPLY[@]})); then printf '%s\n' "${COMPREPLY[@]}" | sort; fi
}

# Words, one a line, sorted without repeats.
sorted() {
    tr ' ' '\n' | sed '/^$/d' | sort -u
}

expect() {  # WHAT EXPECTED ACTUAL
    if [ "$2" != "$3" ]; then
        echo "FAILED: $1"
        diff <(echo "$2") <(echo "$3") | sed 's/^/    /'
        failed=1
    fi
}

# The spellings of the options a help lists: "-h, --help", "--to NUMBER",
# "-I:FILE" give -h, --help, --to, -I:.
help_options() {
    "$cli" "$@" --help | awk '/^  -/ {
        s = substr($0, 3); i = index(s, "  "); if (i) s = substr(s, 1, i - 1)
        n = split(s, parts, ", ")
        for (k = 1; k <= n; k++) {
            split(parts[k], w, " "); o = w[1]
            j = index(o, ":"); if (j) o = substr(o, 1, j)
            print o
        }
    }' | sort -u
}

# The names an option takes, from "--priority NAME  one of VIP, high, normal (default: normal)".
help_choices() {  # COMMAND OPTION
    "$cli" "$1" --help | tr '\n' ' ' | tr -s ' ' | sed -n "s/.*$2 [A-Z]* one of \([^(]*\) (default.*/\1/p" |
        tr -d ',' | sorted
}

commands=$("$cli" --help | sed -n '/^Commands:/,/(/p' | tr '\n' ' ' | sed 's/^Commands: \([^(]*\)(.*/\1/' |
    tr -d ',' | sorted)
[ -n "$commands" ] || { echo "FAILED: no commands in the help"; exit 1; }
global=$(help_options)

# Commands the program does not know yet are offered too: history and status.
expect "the commands" "$(echo "$commands history status" | sorted)" "$(offers sorvik-cli "")"
expect "the global options" "$global" "$(offers sorvik-cli -)"
for command in $commands; do
    expect "the options of $command" "$(echo "$global $(help_options "$command")" | sorted)" \
        "$(offers sorvik-cli "$command" -)"
done

# Options and their values before the command do not hide it.
expect "after values" "$( (help_options; help_options listen) | grep '^--' | sort -u)" \
    "$(offers sorvik-cli --param A=1 --settings x.ini -I : y.ini listen --)"
expect "a value is not completed" "" "$(offers sorvik-cli send --text "")"

for option in --validity --priority --report; do
    choices=$(help_choices send "$option")
    if [ -z "$choices" ]; then
        echo "FAILED: no names of $option in the help"
        failed=1
    fi
    expect "the names of $option" "$choices" "$(offers sorvik-cli send "$option" "")"
done

touch "$work/numbers.txt" "$work/notes.ini"
for option in --settings --log --http-log; do
    expect "a file after $option" "$work/notes.ini" "$(offers sorvik-cli "$option" "$work/no")"
done
expect "a file after --to-file" "$work/numbers.txt" "$(offers sorvik-cli send --to-file "$work/nu")"
expect "a file after -I: split at the colon" "$work/notes.ini" "$(offers sorvik-cli -I : "$work/no")"
expect "a file after -I: in one word" "-I:$work/notes.ini" "$(offers sorvik-cli "-I:$work/no")"

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "bash completion: ok"
