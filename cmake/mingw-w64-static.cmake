# Read after CMake's own Windows-GNU platform settings (which prefer the import
# libraries of DLLs, ".dll.a"): only static archives are looked for.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
