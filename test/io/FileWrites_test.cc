// Files that the jobs write: an interrupt that arrives while ROOT writes to a file still
// reaches the job's handler (ROOT ignores SIGINT around each write, and the system drops a
// signal that arrives while it is ignored).

#include "io/RootIO.h"

#include <TFile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

  volatile std::sig_atomic_t interrupts = 0;
  extern "C" void count_interrupt(int)
  {
    interrupts = interrupts + 1;
  }

  struct ScratchFile
  {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("trevan-writes-" + std::to_string(::getpid()) + ".root");
    ~ScratchFile() { std::filesystem::remove(path); }
  };

  // Sends `signals` interrupts to the process, one at a time, while `write` runs over and over
  // on this thread; returns how many of them never reached the handler within half a second.
  template<class Write>
  int lost_interrupts(int signals, Write write)
  {
    std::atomic<bool> done{ false };
    std::atomic<int> lost{ 0 };
    std::thread sender{ [&] {
      sigset_t mask;
      sigemptyset(&mask);
      sigaddset(&mask, SIGINT);
      pthread_sigmask(SIG_BLOCK, &mask, nullptr); // delivered to the writing thread
      for (int i = 0; i < signals; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        int const before = interrupts;
        ::kill(::getpid(), SIGINT);
        auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (interrupts == before && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        if (interrupts == before) ++lost;
      }
      done = true;
    } };
    while (!done)
      write();
    sender.join();
    return lost;
  }

} // namespace

TEST(FileWrites, AnInterruptDuringAWriteReachesTheJobsHandler)
{
  ScratchFile scratch;
  std::unique_ptr<TFile> file{ art::io::open_file(scratch.path.string(), "RECREATE", 0) };
  ASSERT_TRUE(file && !file->IsZombie());
  struct sigaction handler
  {
  }, before{};
  handler.sa_handler = count_interrupt;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  sigaction(SIGINT, &handler, &before);

  // Large writes, so that the process spends nearly all its time inside them.
  std::vector<char> const block(16 << 20, 'x');
  Long64_t const at = file->GetEND();
  auto const write = [&] {
    file->Seek(at);
    ASSERT_FALSE(file->WriteBuffer(block.data(), static_cast<Int_t>(block.size())));
  };
  int const lost = lost_interrupts(20, write);
  // One could fall in the instant between ROOT's ignoring and the file putting the handler back.
  EXPECT_LE(lost, 1);

  // Between writes the handler is the job's own again.
  struct sigaction now
  {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &count_interrupt);
  sigaction(SIGINT, &before, nullptr);
}
