#ifndef trevan_platform_runtime_InterpreterSetup_h
#define trevan_platform_runtime_InterpreterSetup_h

namespace art::runtime {

  // ROOT's interpreter, when it starts, asks the C++ compiler where its standard library's
  // headers are (a shell, the compiler driver, its preprocessor and sed: about 12 ms of CPU,
  // some 5 % of a job's start-up). The build asks the same question once, the same way; this
  // hands its answer to the interpreter (CLING_CPPSYSINCL) before ROOT starts, unless the
  // environment already sets it or one of the folders is gone (a compiler updated since the
  // build), in which case the interpreter asks for itself as before. Called by the `art`
  // executable at start.
  void tell_interpreter_cxx_include_folders();

} // namespace art::runtime

#endif
