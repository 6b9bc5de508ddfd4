# Pattern matching over a large generated text: s///, index, m//g and sprintf.
use strict;
use warnings;

my @words = qw(alpha beta gamma delta epsilon zeta eta theta);
my @lines;
for my $i (1 .. 40000) {
  push @lines, sprintf("%05d %s=%d; %s", $i, $words[$i % 8], $i * 7, $words[($i * 3) % 8]);
}
my $text = join("\n", @lines);
my $count = 0;
while ($text =~ /([A-Za-z]+)=([0-9]+)/g) { $count += length($1) + $2 % 3 }
my $replaced = $text;
my $n = ($replaced =~ s/([0-9]+)/length($1)/ge);
my ($found, $pos) = (0, 0);
while (1) {
  my $s = index($text, "eta", $pos);
  last if $s < 0;
  ($found, $pos) = ($found + 1, $s + 3);
}
(my $upper = $text) =~ s/([A-Za-z]+);/$1!/g;
print join(" ", $count, $n, $found, length($replaced), length($upper)), "\n";
