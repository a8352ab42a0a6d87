#!/bin/bash
# device_messages_check.sh <devicekit folder> <troubleshooting.md>
# The device class builds its LastError texts from string literals (a step, then the
# failure, joined with paths and codes). Each literal with a space in it, adjacent literals
# joined and comments left out, must appear word for word on a table row ("| ..." line) of
# the page's section for the device class, so that a new or changed text cannot go out
# without its row. Exit 0 when every one has a row, 1 (and the list) when some have none.
set -euo pipefail
folder=$1
page=$2
[ -d "$folder" ] && [ -f "$page" ] || { echo "usage: $0 <devicekit folder> <troubleshooting.md>"; exit 2; }

perl -e '
    use strict;
    my ($folder, $page) = @ARGV;
    open(my $doc, "<", $page) or die "$page: $!";
    my ($in, $rows) = (0, "");
    while (<$doc>) {
        if (/^## /) { $in = /device class/i ? 1 : 0; next; }
        $rows .= $_ if $in && /^\|/;
    }
    die "no section for the device class, or no rows in it, in $page\n" unless length $rows;
    my (%missing, $count);
    for my $file (glob("$folder/*.cpp"), glob("$folder/*.h")) {
        open(my $in, "<", $file) or die "$file: $!";
        local $/;
        my $code = <$in>;
        # Comments out, strings kept (a "//" inside a string stays).
        $code =~ s{(L?"(?:[^"\\\n]|\\.)*")|//[^\n]*|/\*.*?\*/}{defined $1 ? $1 : ""}gse;
        # Adjacent literals are one text.
        $code =~ s{"\s*L"}{}g;
        while ($code =~ /L"((?:[^"\\\n]|\\.)*)"/g) {
            my $text = $1;
            $text =~ s/\\(.)/$1/g;
            next unless $text =~ / /;
            $text =~ s/^\s+|\s+$//g;
            next if length($text) < 2;
            ++$count;
            $missing{"$file: $text"} = 1 if index($rows, $text) < 0;
        }
    }
    die "no message texts found in $folder\n" unless $count;
    if (%missing) {
        print "No row in $page for:\n";
        print "  $_\n" for sort keys %missing;
        exit 1;
    }
    print "all $count message texts of $folder have a row\n";
' "$folder" "$page"
