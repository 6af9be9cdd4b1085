// Sanitizer builds only: qm-dsp's segmenter (hmm_init, invert) never frees a few of its matrices.
// The leak is in the third-party library, once per run; reporting it would fail every run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libqm-dsp.so\n"; }
// Standard error is part of the program's interface: keep the summary of suppressions off it.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
