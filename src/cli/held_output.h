// HeldOutput: what one source prints while several run at once, held until
// its turn: standard output's and standard error's text as two streams, kept
// as one sequence in the order they were written, so that replaying it gives
// the lines in the order one source alone would have printed them.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace mabrel {

class HeldOutput {
 public:
  HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // The streams a source's host writes to in place of the real ones.
  std::ostream& out() { return outStream_; }
  std::ostream& err() { return errStream_; }

  // Writes everything held to `out` and `err` in the order it was written,
  // flushing `out` before each turn to `err` (as a source alone does), and
  // forgets it.
  void replay(std::ostream& out, std::ostream& err);

 private:
  class Channel : public std::streambuf {
   public:
    Channel(HeldOutput& owner, bool isErr) : owner_(owner), isErr_(isErr) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    HeldOutput& owner_;
    bool isErr_;
  };

  struct Piece {
    bool isErr;
    std::string text;
  };

  void append(bool isErr, const char* s, std::size_t n);

  std::vector<Piece> pieces_;
  Channel outChannel_;
  Channel errChannel_;
  std::ostream outStream_;
  std::ostream errStream_;
};

}  // namespace mabrel
