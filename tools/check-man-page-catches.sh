#!/usr/bin/env bash
# Shows that tools/check-man-page.sh fails where it should: it runs the check
# on broken copies of the configured man page PAGE, and on the sources in
# SOURCE_DIR with an undocumented message added, and fails if any passes.
# Each case works in a throw-away folder. Exits 77 when the check skips.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 PAGE SOURCE_DIR" >&2
    exit 2
fi
page=$1
source_dir=$2
check="$(dirname "$0")/check-man-page.sh"

# The sound page must pass, or a failure below proves nothing.
output=$(bash "$check" "$page" "$source_dir")
status=$?
printf '%s\n' "$output"
if [ "$status" -ne 0 ]; then
    [ "$status" -eq 77 ] && exit 77
    echo "FAIL: the check rejects the page as built"
    exit 1
fi

# Each case: a name, then a sed script that breaks the page and a line of C++
# added to the sources (either may be empty), then the text the check must
# print about it.
cases=(
    # An entry of the message list dropped: that message is undocumented.
    "dropped message" '/^\.BI "Unable to open file, skipping " name$/d' ''
    'does not show the message "Unable to open file, skipping %s"'
    # The progress dot's entry dropped: a one-character message still counts.
    "dropped dot" '/^\.B \.$/d' ''
    'does not show the message "."'
    # A message mentioned only in passing, not as an entry, is not documented.
    "message only in running text" '/^\.BI "Unable to enter directory, skipping " folder$/d; s/^Two messages are about folders:$/& One is Unable to enter directory, skipping folder, say./' ''
    'does not show the message "Unable to enter directory, skipping %s"'
    # A message spelt differently from the program.
    "misspelt message" 's/^\.BI "Unable to allocate memory, skipping " name$/.BI "Unable to allocate memory skipping " name/' ''
    'does not show the message "Unable to allocate memory, skipping %s"'
    # A macro that does not exist: the formatters warn.
    "unknown macro" '/^\.SH FILES$/i .XX nonsense' ''
    'reports:'
    # An unescaped line start that the formatter takes for a request.
    "stray request" '/^\.SH FILES$/i .foo' ''
    'reports:'
    # The version left unfilled, as in the unconfigured source of the page.
    "unconfigured page" '2s/KORVEL fixer [^"]*/KORVEL fixer @PROJECT_VERSION@/' ''
    'placeholders'
    # A new message in the code, split over two literals, that the page lacks.
    "undocumented new message" '' 'void f(const char* n) { std::printf("Unable to dream, " "skipping %s\n", n); }'
    'does not show the message "Unable to dream, skipping %s"'
    # A new message written with fputs, one of several lines of one literal.
    "undocumented fputs line" '' 'void g() { std::fputs(".\nAll done.\n", stdout); }'
    'does not show the message "All done."'
)

failed=0
for ((i = 0; i < ${#cases[@]}; i += 4)); do
    name=${cases[i]}
    page_edit=${cases[i + 1]}
    source_line=${cases[i + 2]}
    expected=${cases[i + 3]}
    scratch=$(mktemp -d)
    mkdir "$scratch/src"
    cp "$source_dir"/src/*.cpp "$scratch/src/"
    [ -n "$source_line" ] && printf '%s\n' "$source_line" >>"$scratch/src/added.cpp"
    cp "$page" "$scratch/page.1"
    [ -n "$page_edit" ] && sed -i -e "$page_edit" "$scratch/page.1"
    if cmp -s "$page" "$scratch/page.1" && [ -z "$source_line" ]; then
        echo "FAIL: $name: the edit did not change the page"
        failed=1
    else
        output=$(bash "$check" "$scratch/page.1" "$scratch" 2>&1)
        status=$?
        if [ "$status" -ne 1 ] || [[ "$output" != *"$expected"* ]]; then
            echo "FAIL: $name: the check ended with $status and said:"
            printf '%s\n' "$output"
            failed=1
        else
            echo "ok: $name"
        fi
    fi
    rm -rf "$scratch"
done
exit "$failed"
