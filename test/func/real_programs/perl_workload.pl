# Hashes, regular expressions and sorting over words made from a fixed
# sequence, so every run prints the same.
use strict;
use warnings;

my $seed = 12345;
sub rnd { $seed = ($seed * 1103515245 + 12345) % 2147483648; return $seed; }
my @syll = qw(ka lo mi nu re sa ti vo xe zu bra cle dri fo gu);
sub word { my $n = 1 + rnd() % 4; join '', map { $syll[rnd() % @syll] } 1 .. $n }

my $rows = shift // 30000;
my (%count, %by_len, %pairs);
my @lines;
for my $i (1 .. $rows) {
    my @w = map { word() } 1 .. (3 + rnd() % 6);
    my $line = join ' ', @w;
    push @lines, $line;
    $count{$_}++ for @w;
    push @{ $by_len{ length $_ } }, $_ for @w;
    $pairs{"$w[$_]/$w[$_+1]"}++ for 0 .. $#w - 1;
}

# Captures, look-ahead with a back-reference, substitutions.
my ($vowel_runs, $dri_lines, $swapped) = (0, 0, 0);
for (@lines) {
    $vowel_runs++ while /([aeiou])(?=[^aeiou ]*\1)/g;
    $dri_lines++ if /\bdri\w*\b.*\bzu\w*\b/;
    (my $t = $_) =~ s/(\w+) (\w+)/$2 $1/g;
    $swapped += length $t;
}
print "lines ", scalar @lines, " distinct words ", scalar keys %count, "\n";
print "vowel runs $vowel_runs dri..zu lines $dri_lines swapped length $swapped\n";

# By count then name, by length, and a Schwartzian transform.
my @top = (sort { $count{$b} <=> $count{$a} || $a cmp $b } keys %count)[0 .. 9];
printf "%-14s %d\n", $_, $count{$_} for @top;
for my $len (sort { $a <=> $b } keys %by_len) {
    my %u = map { $_ => 1 } @{ $by_len{$len} };
    printf "length %2d: %6d words, %5d distinct\n", $len,
      scalar @{ $by_len{$len} }, scalar keys %u;
}
my @st = map { $_->[1] } sort { $a->[0] <=> $b->[0] || $a->[1] cmp $b->[1] }
  map { [ tr/a-z// - tr/aeiou//, $_ ] } keys %count;
print "fewest consonants: @st[0..4]\nmost consonants: @st[-5..-1]\n";

# Most of a hash deleted, then grown again.
delete $pairs{$_} for grep { $pairs{$_} < 3 } keys %pairs;
my $kept = keys %pairs;
$pairs{"new$_"} = $_ for 1 .. 20000;
my $sum = 0;
$sum += $_ for values %pairs;
print "pairs kept $kept, now ", scalar keys %pairs, ", sum $sum\n";
print "$_ $pairs{$_}\n"
  for (sort { $pairs{$b} <=> $pairs{$a} || $a cmp $b } keys %pairs)[0 .. 4];
