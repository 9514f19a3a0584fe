// A small program for the mutation runner's own test: check.sh tests it
// on some years and leaves out others, so some mutants survive.
#include <cstdio>
#include <cstdlib>

// Whether `year` is a leap year.
bool leap(int year) {
  if (year % 400 == 0) return true;
  if (year % 100 == 0) return false;
  return year % 4 == 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::printf("%d\n", leap(std::atoi(argv[1])) ? 1 : 0);
  return 0;
}
