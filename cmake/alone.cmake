# Files compiled on their own in the unity build (cmake/vireon.cmake), by their paths from the
# checkout. None is: every file-scope name (a constant, a helper, a record of a handler, a test
# fixture) differs from the other files' of its target, and Build.UnityNames checks that no
# two file-scope functions of a batch share a name. A file that must keep such a name goes here.
set(VIREON_ALONE
)
