#!/usr/bin/env bash
# Prints the component's identifiers as NAME=VALUE lines, read from an IDL (by default
# server/Vantrel.idl; server/VantrelDevice.idl for the second class), the one place they
# are written: the MSI's registry entries and the side-by-side manifests are made from
# these, as the type library, the C++ header and the registration code are made from the IDL.
#   bash scripts/identifiers.sh [IDL]
# LIBRARY_NAME, LIBRARY_ID, LIBRARY_VERSION (45.0), LIBRARY_VERSION_HEX (2d.0, as type
# library keys are named), LIBRARY_HELP (its helpstring, or empty), INTERFACE_NAME,
# INTERFACE_ID, CLASS_NAME, CLASS_ID, PROGID (library name, a dot, class name; for
# VantrelDevice Pelbrook_Vantrel.Device, as server/Registration.cpp registers it, with
# VERSIONED_PROGID Pelbrook_Vantrel.Device.1), and, for an IDL with an events
# dispinterface, DISPINTERFACE_NAME and DISPINTERFACE_ID. INTERFACE_NAME is the last
# interface of the IDL (the class's own); every interface also gives INTERFACE_<name>=<id>
# (the device class's answered objects: INTERFACE_IVantrelEntry, ...).
# Identifiers are upper case, in braces.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
idl=${1:-$repo/server/Vantrel.idl}
[ -f "$idl" ] || { echo "identifiers: no $idl" >&2; exit 1; }

perl -0777 -ne '
  s{//[^\n]*}{}g; s{/\*.*?\*/}{}gs;
  my %found;
  my @interfaces;
  # An attribute list, then what it describes: [uuid(...), ...] library|interface|coclass Name
  while (/\[([^\[\]]*)\]\s*(library|interface|dispinterface|coclass)\s+(\w+)/g) {
    my ($attributes, $kind, $name) = ($1, $2, $3);
    my ($uuid) = $attributes =~ /\buuid\(\s*([0-9A-Fa-f-]{36})\s*\)/ or next;
    $found{$kind} = [$name, "{" . uc($uuid) . "}", $attributes];
    push @interfaces, [$name, "{" . uc($uuid) . "}"] if $kind eq "interface";
  }
  for my $kind (qw(library interface coclass)) {
    die "identifiers: no $kind with a uuid in the IDL\n" unless $found{$kind};
  }
  my ($library, $libid, $attributes) = @{$found{library}};
  my ($major, $minor) = $attributes =~ /\bversion\(\s*(\d+)\.(\d+)\s*\)/
    or die "identifiers: the library has no version(major.minor)\n";
  my ($help) = $attributes =~ /\bhelpstring\(\s*"([^"]*)"\s*\)/;
  print "LIBRARY_NAME=$library\n";
  print "LIBRARY_ID=$libid\n";
  print "LIBRARY_VERSION=$major.$minor\n";
  printf "LIBRARY_VERSION_HEX=%x.%x\n", $major, $minor;
  print "LIBRARY_HELP=", ($help // ""), "\n";
  print "INTERFACE_NAME=$found{interface}[0]\n";
  print "INTERFACE_ID=$found{interface}[1]\n";
  print "INTERFACE_$_->[0]=$_->[1]\n" for @interfaces;
  print "CLASS_NAME=$found{coclass}[0]\n";
  print "CLASS_ID=$found{coclass}[1]\n";
  # ProgIDs are no part of a type library: those that are not library.class are here.
  my %progids = (VantrelDevice => ["Pelbrook_Vantrel.Device", "Pelbrook_Vantrel.Device.1"]);
  my ($progid, $versioned) = @{$progids{$found{coclass}[0]} // ["$library.$found{coclass}[0]"]};
  print "PROGID=$progid\n";
  print "VERSIONED_PROGID=$versioned\n" if $versioned;
  if ($found{dispinterface}) {
    print "DISPINTERFACE_NAME=$found{dispinterface}[0]\n";
    print "DISPINTERFACE_ID=$found{dispinterface}[1]\n";
  }
' "$idl"
