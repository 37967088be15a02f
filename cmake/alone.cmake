# Files compiled on their own in the unity build (cmake/vireon.cmake): each has a file-scope
# name (a constant, a helper, a record of a handler, a test fixture) that another file of its
# target has too, so it cannot share a batch. A file renamed out of a collision leaves the list.
set(VIREON_ALONE
)
