#!/usr/bin/perl
# Prints the registry entries of the component found in a Wine prefix's system.reg (the
# machine registry, both views), one line per value and one per key, sorted:
#   key <path>
#   value <path> | <name> | <type>:<data>
# Entries are the keys whose path holds one of the identifiers given (class, library,
# interface, ProgID), and all their values. Key paths and value names are case-blind in
# the registry, so they are lower-cased; data are kept as they are, except that each
# installation folder given with --folder becomes <FOLDER> (and Wine's \\?\ prefix on a
# registered path is dropped), so two registrations in different folders compare equal.
#   registry_entries.pl [--folder 'C:\x'] ... SYSTEM.REG IDENTIFIER...
use strict;
use warnings;

my @folders;
while (@ARGV && $ARGV[0] eq '--folder') { shift; push @folders, shift; }
my ($file, @identifiers) = @ARGV;
die "usage: $0 [--folder PATH]... SYSTEM.REG IDENTIFIER...\n" unless $file && @identifiers;
my @needles = map { lc } @identifiers;

open my $in, '<:encoding(UTF-8)', $file or die "cannot read $file: $!\n";
my ($key, $wanted, @out);
my %keys;
sub unescape { my $s = shift; $s =~ s/\\(.)/$1/g; return $s; }
sub normalise_path {
    my $data = shift;
    $data =~ s/^\\\\\?\\//;
    for my $folder (@folders) {
        my $at = index(lc $data, lc $folder);
        substr($data, $at, length $folder) = '<FOLDER>' if $at >= 0;
    }
    return $data;
}
while (my $line = <$in>) {
    $line =~ s/\r?\n$//;
    if ($line =~ /^\[(.*)\](?:\s+\d+)?$/) {
        $key = lc unescape($1);
        $wanted = grep { index($key, $_) >= 0 } @needles;
        $keys{$key} = 1 if $wanted;
        next;
    }
    next unless $wanted && $line ne '' && $line !~ /^#/;
    my ($name, $rest);
    if ($line =~ /^@=(.*)$/) { ($name, $rest) = ('@', $1); }
    elsif ($line =~ /^"((?:[^"\\]|\\.)*)"=(.*)$/) { ($name, $rest) = (lc unescape($1), $2); }
    else { next; }
    my ($type, $data);
    if ($rest =~ /^"(.*)"$/) { ($type, $data) = ('sz', normalise_path(unescape($1))); }
    elsif ($rest =~ /^str\((\d+)\):"(.*)"$/) { ($type, $data) = ("str($1)", normalise_path(unescape($2))); }
    else { ($type, $data) = ('raw', $rest); }
    push @out, "value $key | $name | $type:$data";
}
push @out, map { "key $_" } keys %keys;
print "$_\n" for sort @out;
