// A lease on the file being optimised: the system tells the holder when
// another program opens the file for writing, so that a change that comes
// after the last identity check is not lost under the new contents.
//
// A read lease is taken on a descriptor of the file before it is read; it is
// refused while another program has the file open for writing. A program
// that opens it for writing then waits (up to the system's lease break time)
// until the lease is given up, and the holder learns of it through a signal
// whose handler only raises a flag. The file's owner may take a lease, or a
// process with the lease capability, on a local file system; elsewhere there
// is none and the identity checks alone stand.
#pragma once

class FileLease {
 public:
  FileLease() = default;
  ~FileLease();  // gives the lease up, closing the descriptor if it owns it
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;

  // Takes a read lease on `fd` (open for reading only), which the lease then
  // owns and closes. 0 when held; EAGAIN when another program has the file
  // open for writing; another errno where no lease can be had.
  int TakeRead(int fd);
  // Gives up the read lease and its descriptor, and takes a write lease on
  // `fd`, this process's own descriptor open for writing (not owned). 0 when
  // held; otherwise no lease is held.
  int MoveToWriter(int fd);
  // Whether a lease is held.
  bool Held() const { return fd_ >= 0; }
  // Whether another program has asked for the file since the lease was
  // taken. Until KeepThroughBreaks, a lease that breaks is given up at once,
  // so that the other program goes on while this one abandons its rewrite.
  bool Broken() const;
  // From now on a break waits until the lease is released. False when it
  // broke before (and may be given up already): the rewrite is abandoned.
  bool KeepThroughBreaks();
  // Gives the lease up; the descriptor too when it is owned.
  void Release();

 private:
  int fd_ = -1;
  bool owned_ = false;
};
