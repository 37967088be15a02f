#!/usr/bin/perl
# Writes a small City database for the tests: write_city_mmdb.pl OUT.mmdb
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my %types = (country => 'map', city => 'map', names => 'map', en => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6, record_size => 24, database_type => 'GeoLite2-City', languages => ['en'],
  description => { en => 'test cities' }, remove_reserved_networks => 0,
  map_key_type_callback => sub { $types{ $_[0] } },
);
$tree->insert_network('203.0.113.0/24', { country => { names => { en => 'Taiwan' } }, city => { names => { en => 'Taipei' } } });
$tree->insert_network('198.51.100.0/24', { country => { names => { en => 'Japan' } } });
$tree->insert_network('192.0.2.0/24', { country => { names => { en => 'Japan' } }, city => { names => { en => 'Tokyo' } } });
$tree->insert_network('2001:db8::/32', { country => { names => { en => 'Czech Republic' } }, city => { names => { en => 'Prague' } } });
open my $fh, '>:raw', $ARGV[0] or die "open $ARGV[0]: $!";
$tree->write_tree($fh);
close $fh;
