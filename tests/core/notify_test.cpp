/*
 * Checks how an append to a pool reaches waiting processes: which named semaphore a pool path maps
 * to, that one append adds one to its count, and that a post which cannot be made leaves the
 * append successful. Expected names are computed separately with OpenSSL, and counts are read back
 * by name, so a post is judged by where it landed. The later tests change links, directories or
 * semaphores between two posts, first through a Pool and then through a Notifier that has posted
 * often enough to watch its lookup. Semaphores live outside the temporary directories and outlast
 * the process, so tests that remove them do so by name.
 */
#include "core/notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <semaphore.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/pool.h"
#include "core/pool_test_support.h"

namespace qrl {
namespace {

using testing::TempDir;

// Relies on the array holding a terminating NUL, since the string is built from the bare pointer.
std::string name_of(const SemaphoreName& n) { return std::string(n.data()); }

// Works the name out without the code under test: the prefix, then the SHA-256 digest of the bytes
// in lowercase hex.
std::string expected_name(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out = "/qrln-";
  // Two digits and the NUL that snprintf writes after them.
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

// Returns the count without changing it, or -1 when the semaphore cannot be opened, which keeps a
// missing one apart from one that stands at 0.
int semaphore_value(const std::string& name) {
  // Without O_CREAT the open fails on a missing name, so looking never makes the semaphore that a
  // test expects an append to make.
  sem_t* sem = ::sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) return -1;
  int value = -1;
  ::sem_getvalue(sem, &value);
  ::sem_close(sem);
  return value;
}

// The digest of "abc" is a well-known SHA-256 example, so this pins the hash itself and not merely
// agreement with expected_name.
TEST(NotifyTest, NameIsSha256OfTheBytes) {
  EXPECT_EQ(name_of(semaphore_name_for_bytes("abc")),
            "/qrln-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string n = name_of(semaphore_name_for_bytes(""));
  // The prefix has 6 characters and the 32 digest bytes take two each: 6 + 64 = 70.
  EXPECT_EQ(n.size(), 70u);
  EXPECT_EQ(n, expected_name(""));
}

TEST(NotifyTest, SameNameThroughLinkRelativeAndAbsolutePaths) {
  TempDir dir;
  std::string real = dir.file("p.quorlane");
  testing::create_pool(real, 65536);
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_symlink(real, dir.file("link.quorlane"));
  char canonical[PATH_MAX];
  // The temporary directory may itself lie behind a link, so the expected name is taken from the
  // resolved path and not from `real`.
  ASSERT_NE(::realpath(real.c_str(), canonical), nullptr);
  const std::string want = expected_name(canonical);

  EXPECT_EQ(name_of(semaphore_name_for_path(real)), want);
  EXPECT_EQ(name_of(semaphore_name_for_path(dir.file("link.quorlane"))), want);
  EXPECT_EQ(name_of(semaphore_name_for_path(dir.file("sub/../p.quorlane"))), want);
  // The working directory belongs to the whole process, so it is put back as soon as the relative
  // name is known and before the check that could fail.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string relative = name_of(semaphore_name_for_path("p.quorlane"));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative, want);
}

TEST(NotifyTest, AppendsPostOncePerAppendAndFallBackToTheStoredPath) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("a"));
  Pool pool = testing::create_pool(dir.file("a/p.quorlane"), 65536);
  const std::string name = name_of(semaphore_name_for_path(pool.path()));
  ::sem_unlink(name.c_str());
  // The name was unlinked just above, so the first append has to create the semaphore, and three
  // appends bring it to exactly 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::append(pool, 4).ok());
  EXPECT_EQ(semaphore_value(name), 3);
  ::sem_unlink(name.c_str());

  // Once the directory has moved the path no longer canonicalises: its own bytes are hashed.
  std::filesystem::rename(dir.file("a"), dir.file("b"));
  const std::string fallback = expected_name(pool.path());
  EXPECT_EQ(name_of(semaphore_name_for_path(pool.path())), fallback);
  ::sem_unlink(fallback.c_str());
  // The open pool still takes appends after its directory was renamed; only the semaphore that
  // gets the post is different.
  ASSERT_TRUE(testing::append(pool, 4).ok());
  EXPECT_EQ(semaphore_value(fallback), 1);
  ::sem_unlink(fallback.c_str());
}

TEST(NotifyTest, AFailedPostNeverFailsTheAppend) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 65536);
  // The descriptor limit is lowered in a child, so the test process keeps its own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No free descriptor: the semaphore cannot be made. Then exactly one: the append itself
    // takes none, so the notification has it.
    int probe = ::open("/dev/null", O_RDONLY);
    ::close(probe);
    struct rlimit none = {static_cast<rlim_t>(probe), RLIM_INFINITY};
    // Fills in the limits in force, so that only the soft limit changes below and the hard limit
    // is passed back as it was.
    if (::getrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(10);
    // open returns the lowest free number, so all descriptors below `probe` are taken. The limit
    // is one more than the highest number allowed: if `probe` is 5, then 0 to 4 are in use, a
    // limit of 5 leaves none and a limit of 6 leaves exactly one.
    none.rlim_cur = static_cast<rlim_t>(probe);
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(10);
    NotifyResult r = post_for_path(pool.path());
    // The exit codes tell the parent which step failed: 10 for setting the limit, 11 for the
    // direct post, 12 for the append.
    if (r.kind != NotifyResult::Kind::OsError || r.os_error != EMFILE) ::_exit(11);
    struct rlimit one = none;
    one.rlim_cur = static_cast<rlim_t>(probe) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &one) != 0) ::_exit(10);
    auto seq = testing::append(pool, 4);
    ::_exit(seq.ok() && *seq == 1 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's handle dates from before the fork, yet it must find the message that the child
  // appended as number 1.
  EXPECT_TRUE(pool.get(1).ok());
  ::sem_unlink(name_of(semaphore_name_for_path(pool.path())).c_str());
}

}  // namespace
}  // namespace qrl

namespace qrl {
namespace {

using testing::TempDir;

// The file behind a semaphore name, as glibc keeps it.
std::string semaphore_file(const std::string& name) { return "/dev/shm/sem." + name.substr(1); }

std::string pool_semaphore(const std::string& path) {
  return std::string(semaphore_name_for_path(path).data());
}

// -1 when missing, -2 when what lies there is no semaphore glibc could read without faulting.
int value_of(const std::string& name) {
  // lstat looks at the name itself, so a symbolic link gives -2 even when it leads to a real
  // semaphore. The size check comes before sem_open because reading the mapping of an empty file
  // raises SIGBUS.
  struct stat st;
  if (::lstat(semaphore_file(name).c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof(sem_t))) return -2;
  sem_t* sem = ::sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) return -1;
  int value = -1;
  ::sem_getvalue(sem, &value);
  ::sem_close(sem);
  return value;
}

// A semaphore made as other programs make theirs, left at value 0.
void make_semaphore(const std::string& name) {
  // The initial value counts only when this call creates the semaphore; one already at the name
  // would keep its count.
  sem_t* sem = ::sem_open(name.c_str(), O_CREAT, 0600, 0);
  // ASSERT_NE needs a function returning void, and a failure here leaves only this helper, not the
  // test that called it.
  ASSERT_NE(sem, SEM_FAILED);
  ::sem_close(sem);
}

// A Pool keeps its semaphore mapped between appends; each case changes the world between two
// appends of the same Pool, and the post must land where a fresh lookup would put it.
TEST(NotifierTest, RemovedOrReplacedSemaphoreIsFoundAgain) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 65536);
  const std::string name = pool_semaphore(pool.path());
  ASSERT_TRUE(testing::append(pool, 4).ok());
  ASSERT_EQ(value_of(name), 1);

  // Removed: the next append makes a new one and posts it.
  ASSERT_EQ(::sem_unlink(name.c_str()), 0);
  ASSERT_TRUE(testing::append(pool, 4).ok());
  EXPECT_EQ(value_of(name), 1);

  // Removed and made anew by a waiter: the waiter's is posted.
  ASSERT_EQ(::sem_unlink(name.c_str()), 0);
  // Keeps its own handle open across the append, so the check below asks about this very semaphore
  // and not about whatever the name leads to by then.
  sem_t* waiter = ::sem_open(name.c_str(), O_CREAT, 0600, 0);
  ASSERT_NE(waiter, SEM_FAILED);
  ASSERT_TRUE(testing::append(pool, 4).ok());
  // Takes the one post back without blocking, which also returns this semaphore to 0 for the next
  // step.
  EXPECT_EQ(::sem_trywait(waiter), 0);
  ::sem_close(waiter);

  // Another semaphore renamed over the name, and the old one moved away: the one now at the
  // name is posted, the moved one is not.
  const std::string other = "/qrln-test-other";
  const std::string moved = "/qrln-test-moved";
  make_semaphore(other);
  // The rename moves the semaphore file with its identity intact, so a mapping kept from the last
  // append now belongs to `moved` and no longer to `name`.
  ASSERT_EQ(::rename(semaphore_file(name).c_str(), semaphore_file(moved).c_str()), 0);
  ASSERT_EQ(::rename(semaphore_file(other).c_str(), semaphore_file(name).c_str()), 0);
  ASSERT_TRUE(testing::append(pool, 4).ok());
  EXPECT_EQ(value_of(name), 1);
  // Still 0 because sem_trywait took the earlier post; a post through the old mapping would make
  // it 1.
  EXPECT_EQ(value_of(moved), 0);
  ::sem_unlink(moved.c_str());
  ::sem_unlink(name.c_str());
}

TEST(NotifierTest, RepointedLinkMovesThePostsWithIt) {
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b"), a2 = dir.file("a2");
  testing::create_pool(a, 65536);
  testing::create_pool(b, 65536);
  // The semaphore name comes from the canonical path and not from the file's identity, so `a` and
  // `a2` have different semaphores although they are one file.
  ASSERT_EQ(::link(a.c_str(), a2.c_str()), 0);  // another name of the same file
  const std::string link = dir.file("link");
  auto repoint = [&](const std::string& target) {
    const std::string tmp = dir.file("link.new");
    std::filesystem::create_symlink(target, tmp);
    std::filesystem::rename(tmp, link);  // as `ln -sfn` does it: the name is never missing
  };
  repoint(a);
  // Opened through the link, so each append has to resolve the link again to find the right name.
  Pool pool = std::move(Pool::open(link)).value();
  const std::string sem_a = pool_semaphore(a), sem_b = pool_semaphore(b), sem_a2 = pool_semaphore(a2);
  ASSERT_NE(sem_a, sem_a2);

  ASSERT_TRUE(testing::append(pool, 4).ok());
  repoint(b);
  ASSERT_TRUE(testing::append(pool, 4).ok());
  repoint(a2);
  ASSERT_TRUE(testing::append(pool, 4).ok());
  // Nothing changed since the last append, so this one must stay with the same semaphore.
  ASSERT_TRUE(testing::append(pool, 4).ok());
  // The counts follow the link: one append while it led to `a`, one at `b` and two at `a2`.
  EXPECT_EQ(value_of(sem_a), 1);
  EXPECT_EQ(value_of(sem_b), 1);
  EXPECT_EQ(value_of(sem_a2), 2);
}

TEST(NotifierTest, MovedDirectoriesChangeTheNameAtTheNextAppend) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("a"));
  std::filesystem::create_symlink("a", dir.file("l"));
  Pool pool = testing::create_pool(dir.file("l/p"), 65536);  // stored path is not canonical
  const std::string in_a = pool_semaphore(dir.file("a/p"));
  const std::string stored = std::string(semaphore_name_for_bytes(pool.path()).data());
  ASSERT_NE(in_a, stored);

  ASSERT_TRUE(testing::append(pool, 4).ok());
  std::filesystem::rename(dir.file("a"), dir.file("b"));  // the link dangles: stored bytes
  ASSERT_TRUE(testing::append(pool, 4).ok());
  std::filesystem::rename(dir.file("b"), dir.file("a"));  // back: canonical again
  ASSERT_TRUE(testing::append(pool, 4).ok());
  std::filesystem::rename(dir.file("a"), dir.file("c"));
  std::filesystem::remove(dir.file("l"));
  std::filesystem::create_symlink("c", dir.file("l"));
  ASSERT_TRUE(testing::append(pool, 4).ok());
  // The first and third appends resolve to a/p, the second finds the link dangling and uses the
  // stored bytes, and the fourth resolves to c/p, which gives 2, 1 and 1.
  EXPECT_EQ(value_of(in_a), 2);
  EXPECT_EQ(value_of(stored), 1);
  EXPECT_EQ(value_of(pool_semaphore(dir.file("c/p"))), 1);
  ::sem_unlink(in_a.c_str());
  ::sem_unlink(stored.c_str());
}

TEST(NotifierTest, EveryHandleAndProcessPostsTheOneSemaphore) {
  TempDir dir;
  const std::string path = dir.file("p");
  testing::create_pool(path, 1 << 20);
  std::filesystem::create_symlink(path, dir.file("link"));
  Pool first = std::move(Pool::open(path)).value();
  // Opened by another path that resolves to the same file, so it must arrive at the same semaphore
  // name as `first`.
  Pool second = std::move(Pool::open(dir.file("link"))).value();
  constexpr int kEach = 50;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = Pool::open(path);
    for (int i = 0; i < kEach; ++i) {
      if (!own.ok() || !testing::append(*own, 8).ok()) ::_exit(1);
    }
    ::_exit(0);
  }
  // Runs while the child is appending, so the posts of three handles in two processes interleave.
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(testing::append(first, 8).ok());
    ASSERT_TRUE(testing::append(second, 8).ok());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Three handles with 50 appends each give 150; a lost or doubled post would change the sum.
  EXPECT_EQ(value_of(pool_semaphore(path)), 3 * kEach);
}

// The count includes "." and ".." and, for /proc/self/fd, the descriptor opendir itself holds.
// Only two counts taken the same way can be compared. A directory that cannot be opened counts as
// 0.
size_t entries_in(const char* dir_path) {
  size_t n = 0;
  DIR* d = ::opendir(dir_path);
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Mappings of the pool file or of any semaphore file (the allocator's own come and go).
size_t mappings_of(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) {
    // Each line of the maps file is one mapping, so a file mapped twice counts twice.
    if (line.find(path) != std::string::npos || line.find("/dev/shm/sem.") != std::string::npos) ++n;
  }
  return n;
}

TEST(NotifierTest, FreedPoolsLeaveNoDescriptorOrMapping) {
  TempDir dir;
  const std::string path = dir.file("p");
  testing::create_pool(path, 65536);
  // One round first, so that whatever the process sets up once (allocator arenas, libraries)
  // is there before counting.
  { Pool pool = std::move(Pool::open(path)).value(); ASSERT_TRUE(testing::append(pool, 8).ok()); }
  const size_t fds = entries_in("/proc/self/fd");
  const size_t maps = mappings_of(path);
  for (int i = 0; i < 10000; ++i) {
    auto pool = Pool::open(path);
    ASSERT_TRUE(pool.ok());
    ASSERT_TRUE(testing::append(*pool, 8).ok());
  }
  // And pools appended to long enough to watch their lookup, which then let go of the watch.
  for (int i = 0; i < 20; ++i) {
    auto pool = Pool::open(path);
    ASSERT_TRUE(pool.ok());
    // The loop runs from 0 up to and including the limit, so it makes kPostsBeforeWatching + 1
    // appends; with 3, for example, it would make 4.
    for (uint64_t k = 0; k <= Notifier::kPostsBeforeWatching; ++k) {
      ASSERT_TRUE(testing::append(*pool, 8).ok());
    }
  }
  EXPECT_EQ(entries_in("/proc/self/fd"), fds);
  EXPECT_EQ(mappings_of(path), maps);
}

// What may lie at a semaphore's name without being ours to post.
struct Hostile {
  const char* what;
  bool other_owner;  // made by root, then given to another user
  // Puts the obstacle at the path of the semaphore file; the test changes the owner afterwards
  // where `other_owner` asks for it.
  std::function<void(const std::string& file)> make;
};

void write_bytes(const std::string& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

TEST(NotifierTest, FilesThatAreNotOurSemaphoreAreLeftAlone) {
  const std::string decoy = "/qrln-test-decoy";  // a real semaphore, to be reached through a link
  // On 64-bit Linux glibc's sem_t takes 32 bytes, so the 16 bytes fail by size, while the 32 bytes
  // of garbage have the right size and must be refused on other grounds. The decoy is captured by
  // reference and has to outlive the table.
  const Hostile cases[] = {
      {"empty file", false, [](const std::string& f) { write_bytes(f, ""); }},
      {"file of the wrong size", false, [](const std::string& f) { write_bytes(f, std::string(16, '\0')); }},
      {"symbolic link to a semaphore", false,
       [&](const std::string& f) { ASSERT_EQ(::symlink(semaphore_file(decoy).c_str(), f.c_str()), 0); }},
      {"FIFO", false, [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"32 bytes of garbage of another user", true,
       [](const std::string& f) { write_bytes(f, std::string(32, '\xA5')); }},
      {"semaphore of another user", true, [](const std::string& f) {
         // The bytes of a valid process-shared semaphore at 0: type, size and content are all
         // right, which leaves the owner as the reason to refuse it.
         sem_t initial;
         ASSERT_EQ(::sem_init(&initial, 1, 0), 0);
         write_bytes(f, std::string(reinterpret_cast<const char*>(&initial), sizeof initial));
       }},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Pool pool = testing::create_pool(dir.file("p"), 65536);
    const std::string file = semaphore_file(pool_semaphore(pool.path()));
    // Made again for each case, because each case unlinks it at its end.
    make_semaphore(decoy);
    c.make(file);
    // chown follows links, but the cases with another owner make regular files. Those cases stand
    // last, so the others have already run when the test is skipped here.
    if (c.other_owner && ::chown(file.c_str(), 12345, 12345) != 0) {
      ::unlink(file.c_str());
      ::sem_unlink(decoy.c_str());
      GTEST_SKIP() << "cannot give a file to another user here (needs root): " << std::strerror(errno);
    }
    struct stat before;
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    // Only regular files are read: opening the FIFO for reading would block without a writer, and
    // reading the link would give the decoy's bytes.
    const std::vector<uint8_t> bytes_before =
        S_ISREG(before.st_mode) ? testing::read_file(file) : std::vector<uint8_t>{};

    // In a child, so that a crash or a hang shows as this case failing.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < 3; ++i) {
        // The append must succeed although its post is refused; exit code 1 stands for a failed
        // append and 2 for a post with any other result.
        if (!testing::append(pool, 8).ok()) ::_exit(1);
      }
      ::_exit(post_for_path(pool.path()).kind == NotifyResult::Kind::Refused ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    struct stat after;
    ASSERT_EQ(::lstat(file.c_str(), &after), 0) << "removed";
    // The same inode shows that the file was not removed and made again under its old name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(testing::read_file(file), bytes_before);
    }
    // A post that had followed the symbolic link would show here as 1.
    EXPECT_EQ(value_of(decoy), 0);
    ::unlink(file.c_str());
    ::sem_unlink(decoy.c_str());
  }
}

// The same changes once a Notifier watches its lookup instead of repeating it: each must be seen
// at the very next post. The path reaches its file through two links:
// f -> l/p, l -> a, so the canonical path is a/p (a/p2 is another name of that file).
struct WatchedChange {
  const char* what;
  // When such a change fails, the case is skipped; for the others a failed change fails the test.
  bool needs_root;
  std::function<bool(const TempDir&)> change;  // false: not possible here
  // The semaphore that the next post must reach; empty when nothing may be posted.
  std::function<std::string(const TempDir&)> expected;
};

TEST(NotifierTest, WatchedLookupSeesEveryChangeAtTheNextPost) {
  // Resolves the path as it stands at the time of the call, so the same `rel` can give another
  // name after the change.
  auto sem_of = [](const TempDir& d, const char* rel) { return pool_semaphore(d.file(rel)); };
  auto stored = [](const TempDir& d) {
    // The name for the unresolved bytes of `f`, expected where the change leaves that path leading
    // nowhere.
    return std::string(semaphore_name_for_bytes(d.file("f")).data());
  };
  // Swaps the link in one step, as `repoint` does above, but reports failure through its result,
  // so the test can print errno.
  auto relink = [](const TempDir& d, const char* name, const char* target) {
    const std::string tmp = d.file(std::string(name) + ".new");
    return ::symlink(target, tmp.c_str()) == 0 && ::rename(tmp.c_str(), d.file(name).c_str()) == 0;
  };
  const WatchedChange cases[] = {
      {"semaphore removed", false,
       [&](const TempDir& d) { return ::sem_unlink(sem_of(d, "a/p").c_str()) == 0; },
       [&](const TempDir& d) { return sem_of(d, "a/p"); }},
      {"semaphore removed and made anew by a waiter", false,
       [&](const TempDir& d) {
         if (::sem_unlink(sem_of(d, "a/p").c_str()) != 0) return false;
         sem_t* s = ::sem_open(sem_of(d, "a/p").c_str(), O_CREAT, 0600, 0);
         return s != SEM_FAILED && ::sem_close(s) == 0;
       },
       [&](const TempDir& d) { return sem_of(d, "a/p"); }},
      {"another semaphore renamed over it", false,
       [&](const TempDir& d) {
         sem_t* s = ::sem_open("/qrln-test-other", O_CREAT, 0600, 0);
         if (s == SEM_FAILED) return false;
         ::sem_close(s);
         // The replaced semaphore loses its name but lives on while it is mapped, so a post to the
         // old mapping would succeed and reach nobody who opens the name.
         return ::rename(semaphore_file("/qrln-test-other").c_str(),
                         semaphore_file(sem_of(d, "a/p")).c_str()) == 0;
       },
       [&](const TempDir& d) { return sem_of(d, "a/p"); }},
      {"file link repointed to another pool", false,
       [&](const TempDir& d) { return relink(d, "f", "b/q"); },
       [&](const TempDir& d) { return sem_of(d, "b/q"); }},
      {"file link repointed to another name of the same file", false,
       [&](const TempDir& d) { return relink(d, "f", "a/p2"); },
       [&](const TempDir& d) { return sem_of(d, "a/p2"); }},
      {"directory link repointed where the file is missing", false,
       [&](const TempDir& d) { return relink(d, "l", "b"); }, stored},
      {"directory moved", false,
       [&](const TempDir& d) { return ::rename(d.file("a").c_str(), d.file("c").c_str()) == 0; }, stored},
      {"directory replaced by a link to its new place", false,
       [&](const TempDir& d) {
         // The path now runs f, l/p, a/p, c/p: both links of the path are untouched, and what they
         // pass through has become a third link.
         return ::rename(d.file("a").c_str(), d.file("c").c_str()) == 0 &&
                ::symlink("c", d.file("a").c_str()) == 0;
       },
       [&](const TempDir& d) { return sem_of(d, "c/p"); }},
      {"semaphore given to another user", true,
       [&](const TempDir& d) { return ::chown(semaphore_file(sem_of(d, "a/p")).c_str(), 12345, 12345) == 0; },
       [](const TempDir&) { return std::string(); }},
      {"semaphore truncated", false,
       [&](const TempDir& d) { return ::truncate(semaphore_file(sem_of(d, "a/p")).c_str(), 0) == 0; },
       [](const TempDir&) { return std::string(); }},
      {"file system mounted over a directory of the path", true,
       [&](const TempDir& d) {
         // The mount hides a/p without altering the directory beneath it. The link then made
         // inside the new file system sends the path on from a/p to b/q.
         if (::mount("none", d.file("a").c_str(), "tmpfs", 0, nullptr) != 0) return false;
         return ::symlink("../b/q", d.file("a/p").c_str()) == 0;
       },
       [&](const TempDir& d) { return sem_of(d, "b/q"); }},
  };
  for (const WatchedChange& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    std::filesystem::create_directory(d.file("a"));
    std::filesystem::create_directory(d.file("b"));
    // Eight zero bytes are no pool, which is enough here: the Notifier is driven directly and
    // needs only a path that resolves to a file.
    testing::write_file(d.file("a/p"), std::vector<uint8_t>(8));
    testing::write_file(d.file("b/q"), std::vector<uint8_t>(8));
    ASSERT_EQ(::link(d.file("a/p").c_str(), d.file("a/p2").c_str()), 0);
    ASSERT_EQ(::symlink("a", d.file("l").c_str()), 0);
    ASSERT_EQ(::symlink("l/p", d.file("f").c_str()), 0);
    const std::string path = d.file("f");
    // Kept from before the change, since a later sem_of for a/p may resolve elsewhere or fall back
    // to the unresolved bytes.
    const std::string first = sem_of(d, "a/p");

    Notifier notifier;
    for (uint64_t i = 0; i <= Notifier::kPostsBeforeWatching; ++i) {
      ASSERT_EQ(notifier.post(path).kind, NotifyResult::Kind::Posted);
    }
    ASSERT_TRUE(notifier.watching()) << "the lookup is not watched: the case tests nothing";
    const int first_before = value_of(first);

    if (!c.change(d)) {
      if (c.needs_root) {
        std::printf("[  SKIPPED ] %s: not possible here (needs root): %s\n", c.what, std::strerror(errno));
        continue;
      }
      FAIL() << "could not make the change: " << std::strerror(errno);
    }
    // Worked out after the change, because the expected name depends on where the links lead now.
    const std::string want = c.expected(d);
    // A missing semaphore reads as -1 but is created by the post, so it counts as 0: after an
    // unlink, the post must bring it to 1.
    const int want_before = want.empty() ? 0 : std::max(value_of(want), 0);
    const int first_now = value_of(first);  // the file at the first name after the change
    const NotifyResult r = notifier.post(path);
    if (want.empty()) {
      EXPECT_EQ(r.kind, NotifyResult::Kind::Refused);
    } else {
      EXPECT_EQ(r.kind, NotifyResult::Kind::Posted);
      EXPECT_EQ(value_of(want), want_before + 1);
    }
    // When the post belongs elsewhere or nowhere, the semaphore at the first name must keep its
    // count. A negative value means that it is gone or unreadable, as after truncation to 0 bytes,
    // and leaves nothing to compare.
    if (want != first && first_now >= 0) {
      EXPECT_EQ(value_of(first), first_now);
    }
    EXPECT_GT(first_before, 0);
    ::umount2(d.file("a").c_str(), MNT_DETACH);
    for (const std::string& n : {first, sem_of(d, "b/q"), sem_of(d, "a/p2"), sem_of(d, "c/p"), stored(d)}) {
      ::sem_unlink(n.c_str());
    }
    ::sem_unlink("/qrln-test-other");
  }
}

// Pools move their Notifier along; a watching one keeps its watch through moves and lets go of
// the one it replaces.
TEST(NotifierTest, MovedNotifiersKeepWatchingAndReleaseWhatTheyReplace) {
  TempDir dir;
  testing::write_file(dir.file("p"), std::vector<uint8_t>(8));
  testing::write_file(dir.file("q"), std::vector<uint8_t>(8));
  // Returns a Notifier past the posting limit; the results of the posts are not looked at here, so
  // the caller checks watching() itself.
  auto watching = [](const std::string& path) {
    Notifier n;
    for (uint64_t i = 0; i <= Notifier::kPostsBeforeWatching; ++i) n.post(path);
    return n;
  };
  // Counted before the inner scope, so that the second count comes after all the notifiers in it
  // have been destroyed.
  const size_t fds = entries_in("/proc/self/fd");
  {
    Notifier a = watching(dir.file("p"));
    Notifier b = watching(dir.file("q"));
    ASSERT_TRUE(a.watching() && b.watching());
    // `b` has to give up its watch on `q` and take over the one on `p`, with no lookup repeated in
    // between.
    b = std::move(a);
    EXPECT_TRUE(b.watching());
    const int before = value_of(pool_semaphore(dir.file("p")));
    EXPECT_EQ(b.post(dir.file("p")).kind, NotifyResult::Kind::Posted);
    EXPECT_EQ(value_of(pool_semaphore(dir.file("p"))), before + 1);
    // A moved-from Notifier must still accept a new value.
    a = Notifier();
    Notifier c(std::move(b));
    EXPECT_TRUE(c.watching());
  }
  // A watch on `q` that was dropped but not closed in the assignment would leave this count
  // higher.
  EXPECT_EQ(entries_in("/proc/self/fd"), fds);
}

// A forked child inherits the parent's watch, whose queue of notices it must neither read nor
// close for the parent: each goes on seeing changes, whoever made them.
TEST(NotifierTest, ForkedChildAndParentEachSeeTheChanges) {
  TempDir dir;
  const std::string path = dir.file("p");
  testing::write_file(path, std::vector<uint8_t>(8));
  const std::string name = pool_semaphore(path);
  Notifier notifier;
  for (uint64_t i = 0; i <= Notifier::kPostsBeforeWatching; ++i) notifier.post(path);
  ASSERT_TRUE(notifier.watching());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child changes the world itself, after both processes already share the watch made before
    // the fork.
    if (::sem_unlink(name.c_str()) != 0) ::_exit(1);
    // One post more than the limit, which is enough for the child to be watching again on its own.
    for (uint64_t i = 0; i <= Notifier::kPostsBeforeWatching; ++i) {
      if (notifier.post(path).kind != NotifyResult::Kind::Posted) ::_exit(2);
    }
    ::_exit(notifier.watching() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const int made_by_child = value_of(name);
  // The unlinked semaphore started anew in the child, so only the child's posts are in it.
  EXPECT_EQ(made_by_child, static_cast<int>(Notifier::kPostsBeforeWatching) + 1);
  // The parent's watch predates the unlink. Had the child consumed the notice, the parent would
  // post to the semaphore that no longer has a name, and the count below would not rise.
  EXPECT_EQ(notifier.post(path).kind, NotifyResult::Kind::Posted);
  EXPECT_EQ(value_of(name), made_by_child + 1);
}

}  // namespace
}  // namespace qrl
