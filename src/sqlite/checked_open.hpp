#pragma once
// SQLite opens a database's side files with opens of its own, long after any
// check of ours ran: the leftover journal on the first read of a connection,
// the write-ahead log, the shared-memory index. A FIFO renamed in as one of
// them at that moment would hold a blocking open, and the command with it,
// for ever. So SQLite's unix VFS opens through a function of ours: it opens
// without blocking, judges what it opened with fstat and refuses anything
// but a regular file, and the few other things SQLite opens by design (the
// folder of a journal, read-only, to sync its entries; the kernel's random
// and null devices by their paths).
//
// SQLite's deletes go through a function of ours too: a leftover journal
// may name a "super-journal", which SQLite reads and then deletes, so a
// database file someone sent could otherwise delete any file of the user's.
// It may delete only a "-journal", "-wal" or "-shm" beside a file it opened
// through us, and the temporaries it created itself.
#include <optional>
#include <string>

namespace quorvane::sqlite {

// Puts the checked open (and delete) in place of SQLite's, once for the process; every
// later call returns at once. Database::open calls it before each open, so
// no connection is ever opened without it. False when the VFS offers no way
// to replace its open (no connection should then be opened).
bool install_checked_open();

// The refusal of the checked open or delete last made on this thread
// ("<path>: not a regular file"), handed out once.
std::optional<std::string> take_refused_open();

// Drops a refusal that SQLite handled on its own (it treats a journal it
// cannot open as one to recover, and then opens it again), so that it is not
// blamed for a later failure.
void forget_refused_open();

}  // namespace quorvane::sqlite
