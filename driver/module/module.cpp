// The module itself adds nothing to the driver library: the entry points live in
// exports.cpp and come in with the whole archive. This file only gives the shared library a
// source of its own.
