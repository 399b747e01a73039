#!/usr/bin/env bash
# Checks the configured man page PAGE against the sources in SOURCE_DIR: the
# man-page linters must have nothing to say about it, and every message that
# the program can write must appear in its rendered text, so that a message
# added to the code without documentation fails the build's tests.
# Exits 77 (a skip for ctest) when a formatter or linter is not installed.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 PAGE SOURCE_DIR" >&2
    exit 2
fi
page=$1
source_dir=$2

for tool in mandoc groff man perl; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (tools/setup.sh installs it), so the man page cannot be checked"
        exit 77
    fi
done
if [ ! -r "$page" ]; then
    echo "FAIL: cannot read $page"
    exit 1
fi

failed=0

# A linter's every word is a finding; the status alone would miss the ones
# that only warn. Each caller hands over what its linter said.
report() {
    if [ -n "$2" ]; then
        echo "FAIL: $1 reports:"
        printf '%s\n' "$2"
        failed=1
    fi
}
# mandoc writes its findings to standard output, the formatters to standard error.
report "mandoc -T lint" "$(mandoc -T lint -W warning "$page" 2>&1)"
report "groff -ww" "$(groff -ww -man -z "$page" 2>&1)"
report "man --warnings" "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"

# A placeholder left in means the page was not configured by the build.
if grep -n '@[A-Za-z_]*@' "$page"; then
    echo "FAIL: $page still holds placeholders that the build should have filled in"
    failed=1
fi

# The rendered text, plain ASCII, one output line for each tag and paragraph:
# at this width nothing is broken or hyphenated.
rendered=$(groff -man -Tascii -P-c -P-b -P-o -P-u -rLL=1000n "$page" 2>/dev/null)
if [ -z "$rendered" ]; then
    echo "FAIL: groff rendered nothing from $page"
    exit 1
fi

# Every string literal that the sources hand to printf, fputs or puts, or to
# report (which prints as printf does, or holds the text back), each
# line of it a message. Each must begin a rendered line of its own, as the tag
# of its entry does (ending the line, or set off from the entry's text by the
# tag's padding): a mention in passing elsewhere does not document it. Every
# conversion (%s, %d ...) stands for any text.
RENDERED=$rendered perl -e '
    use strict;
    use warnings;
    my @lines = map { s/^\s+|\s+$//gr } split /\n/, $ENV{RENDERED};
    my ($found, $missing) = (0, 0);
    for my $file (@ARGV) {
        open my $in, "<", $file or die "cannot read $file: $!\n";
        my $code = do { local $/; <$in> };
        while ($code =~ /\b(?:std::)?(?:printf|fputs|puts|fprintf|report)\s*\(\s*(?:(?:stdout|stderr)\s*,\s*)?((?:"(?:[^"\\]|\\.)*"\s*)+)/g) {
            my $literals = $1;
            my $text = join "", $literals =~ /"((?:[^"\\]|\\.)*)"/g;
            my %escape = (n => "\n", t => "\t", "\\" => "\\", q{"} => q{"});
            $text =~ s/\\(.)/exists $escape{$1} ? $escape{$1} : "\\$1"/ge;
            for my $message (split /\n/, $text) {
                next if $message eq "";
                ++$found;
                my $pattern = join "", map {
                    $_ eq "%%" ? "%" : /^%/ ? ".+" : quotemeta
                } split /(%%|%[-+ #0-9.*]*[a-zA-Z]+)/, $message;
                next if grep { /^$pattern(?:$| {2,})/ } @lines;
                print "FAIL: the man page does not show the message \"$message\" ($file)\n";
                ++$missing;
            }
        }
    }
    if ($found == 0) {
        print "FAIL: found no messages in the sources given\n";
        exit 1;
    }
    exit($missing ? 1 : 0);
' "$source_dir"/src/*.cpp || failed=1

if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "The man page lints clean and shows every message of the program."
