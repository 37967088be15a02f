#pragma once
// A layer over SQLite's default file system (VFS) that gathers the writes of the write-ahead
// log into one write per transaction, and reads the log from memory. SQLite writes each frame
// of the log as two writes, its 24-byte header and then its page, so a standard run's ten
// commits cost about 120 pwrite calls, each a trip into the kernel that on a virtual machine
// costs more than the frame's bytes. The layer keeps a log file's writes while they follow each
// other and hands them down as one write:
//  - once the frame that commits a transaction (its header names the database's size) is whole,
//    inside the write of that frame's page, so a commit's frames are in the file before SQLite
//    publishes them to readers in the shared index, and a failed write (a full disk) is that
//    commit's error, as before;
//  - before any other operation on the file (a read, a sync, a truncation, its size, a lock, a
//    control call, its close) and before a write elsewhere in it;
//  - before 128 KiB would be kept (the unix VFS writes no more in one call);
//  - when the connection gives up the log's write lock (through its database file): what is
//    still kept then is a rolled-back transaction's frames past the log's end, which go down
//    before another writer may write there.
// A frame's header written again alone (the checksums of a transaction that wrote some pages
// twice, rewritten at its commit) goes down as it comes, so that its error fails the commit.
// A log is paired with its connection's database file at the first use of the shared index on
// the thread that opened it; until then nothing of it is kept.
// Every 2 MiB written, the kernel is asked to start writing the log's new bytes out, so that
// the sync of each checkpoint finds little left to write in one burst.
// Reads of the log are copied from one mapping of its file that the process's connections
// share: a connection drops its page cache whenever another one has committed, so under load
// nearly every page a query touches comes from the log again, and each pread was a trip into the
// kernel too (38 a standard run). The mapping shows what the file holds, also what another
// process wrote, and SQLite reads only frames that lie within the file; a read past the size this
// layer knows asks the file, and past its end goes to the default VFS.
// Every other file (the database, its journals, temporary files) is the default VFS's own; the
// database's calls pass through this layer unchanged.
// Nothing changes on disk: the same bytes at the same places, each commit's before it returns.

namespace vireon::storage {

// Makes the layer the process's default VFS (once; later calls do nothing). Call before the
// first connection is opened: one opened before keeps the VFS it was opened with.
void UseWalWriteBuffer();

}  // namespace vireon::storage
