# Run-time options of the sanitizer builds (build-asan, build-tsan). Sourced
# by scripts/test before it builds (test discovery runs the test programs)
# and before it runs the tests; source it yourself to run them by hand:
#   . tests/sanitizers/env.sh && ctest --test-dir build-asan -LE realtime
lorvane_sanitizers_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# allocator_may_return_null: the out-of-memory tests expect a failed
# allocation to fail, as glibc's does, not to end the program.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:strict_init_order=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Leaks inside the system's own libraries (fontconfig, GTK, WebKit) are
# suppressed by library; a leak in our code still fails its test.
export LSAN_OPTIONS="suppressions=$lorvane_sanitizers_dir/lsan.supp:print_suppressions=0"
# Races inside system libraries that hand memory between their own threads in
# ways ThreadSanitizer cannot see are listed in tsan.supp; a race of our code
# still fails its test.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$lorvane_sanitizers_dir/tsan.supp"
unset lorvane_sanitizers_dir
