// The product's version banner, which the module traces and hands out and every program of
// the product answers to "--version". It lives in an archive of its own (kestrio_banner): its
// build stamp changes with every configure, and only what shows the banner should relink then.
#pragma once

// "Kestrio 9.0.21.214 - <branch tag> - <build time>".
const char* GM_VERSION_banner();

// A program's answer to "--version": when that is its only argument, prints the banner and a
// line feed on standard output and returns true; otherwise prints nothing and returns false.
bool GM_VERSION_answer(int argc, char** argv);
