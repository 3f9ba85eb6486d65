// The scripted control module (scripted_cm.cc, built as scripted_cm.so): one module double for
// every agent test that needs a control module. It exports the module-wide entry points and the
// operations of every object family the tests use; what each call answers and records is set by
// a script, not by code. Besides the objects of the agent's services it exports FULL (all five
// operations), NOOPEN (ACTION, READ), NOACT (OPEN, CLOSE), NOCLOSE (ACTION, OPEN) and NORW
// (ACTION, OPEN, CLOSE), for the tests of binding a module's objects.
//
// Built three times from one source, each build a copy of its own with a state of its own:
// scripted_cm with every entry point; scripted_cm_min (SCRIPTCM_REQUIRED_ONLY) without the optional
// ReleaseAttr, Shutdown and Extended_Length and without the services' objects, keeping the binding
// tests' objects; scripted_cm_noterm (SCRIPTCM_NO_TERM) without the required Term.
//
// A script is text, one directive per line; '#' starts a comment line. In a value a backslash
// before n, r or another backslash stands for a line end, a carriage return or a backslash. A
// test hands the script to the module in its own process through scriptcm_script
// (tests/support/scripted_module.h finds the functions below by name), and to processes of their
// own through a file named by the environment variable SCRIPTCM_FILE (read before the handed
// rules, read again when it changes).
//
//   on WHAT [ACTION]   starts a rule. WHAT is a module-wide call (Init, Term, Connect, Disconnect,
//                      ReleaseAttr, Shutdown, Extended_Length) or OBJECT.OPERATION with the
//                      operation ACTION, OPEN, READ, WRITE or CLOSE; ACTION names the action of an
//                      ACTION call. '*' stands for any object, operation or action.
//   calls FILE         every recorded line is also appended to FILE (relative to the current
//                      directory), for calls made in other processes.
//
// The lines after "on" set the rule:
//   when NAME [VALUE]  the rule holds only when the input attribute NAME has VALUE (nothing:
//                      empty or missing); NAME @module is the connection's back end. Repeatable.
//   times N            the rule holds for its first N calls only.
//   note TEXT          the line recorded for the call ("-": none).
//   keep SLOT          the call's input list is kept under SLOT, a TEXT (scriptcm_kept).
//   joined             with keep: a name given more than once keeps all its values in its first
//                      place, joined by '|' (else each stays where it is).
//   rc N               the call's result.
//   error TEXT         the error record's text (with a non-zero result, or whenever it is set).
//   out NAME TEXT      written into the output attribute NAME (cut to its room); NAME #i is the
//                      i-th output attribute. Repeatable.
//   add NAME TEXT      as out; an output list without NAME is replaced by a copy of it in the
//                      module's own storage with NAME added.
//   own NAME TEXT      the output list is replaced by an item array of the module's own, made of
//                      the own lines in order (released by ReleaseAttr).
//   step NAME A|B|C    the n-th call the rule answers writes the n-th value into NAME (the last
//                      repeats). Several steps of one rule advance together.
//   echo               each output attribute takes the value of the input attribute of its name.
//   fill               the first three output values each fill their documented room, 2,047
//                      characters less the length of the name, after their scripted value padded
//                      with 'x'; a smaller area is refused with 1.
//   parse              the input EVENT_MSG "<orderno> <runno>" gives the outputs ORDERNO and RUNNO.
//   probe              the probe set with scriptcm_probe is called.
//   sleep MS           the call takes MS milliseconds more.
//   append FILE TEXT   TEXT is appended to FILE as one line, in one write.
//   text TEXT          the text Extended_Length answers.
//  Data streams (set on the OPEN call):
//   pieces A|B|C       the reads answer these pieces in TEXT, the last one with 2 (a read
//                      whose output has no TEXT answers 1).
//   counted N SIZE     instead: N pieces of SIZE letters, piece i all of 'a' + i % 26.
//   end RC [TEXT]      a read after the last piece answers RC and TEXT (the last piece then
//                      comes with 0).
//   failat N           the read with index N (0-based) fails with 1.
//   needroom           a read whose TEXT has no room fails with 1.
//   link FILE          the open answers 7 with a link record (type 1) to FILE.
//   entry T|NAME|SIZE|DATE|DRIVE|DRIVETYPE  the open appends this 720-byte entry to the host's
//                      entry list it is handed as data (repeatable); no stream is made.
//   generate N LEN C   and N files more, named by C repeated LEN times.
//   resolved PATH      written over the text of a path entry (type 3) at the list's head.
//
// For every call the last rule that holds and sets a thing decides it: note, keep, the result
// (rc and error, from one rule; without an error line the error record is left as it is), the outputs (out, add, own, step, echo, fill, parse: all from one rule), the stream (pieces,
// counted, end, failat, needroom, link: from one rule), the entries (entry, generate,
// resolved), probe, sleep, append and text. So a test adds to a base script what it changes.
// Without a rule a call answers 0 and records nothing.
//
// TEXT may hold {NAME} (the input attribute), {NAME?DEFAULT} (the default when it is empty),
// {@module}, {@object}, {@action}, {@call} (e.g. Connect, JOB_ACTION), {@room} (the room of the
// output TEXT), {@params} (" name=value" for each connection setting), {@in} (" name=value" for
// each input attribute), {@pid}, {@start} and {@end} (microseconds of the call's start and of
// now), and {>NAME} (what the outputs wrote into NAME).
#pragma once

extern "C" {
// Forgets the script, the recorded lines, the kept lists, the written text and the probe.
using scriptcm_reset_fn = void (*)();
// Adds the rules of text after those already given (replace 1: in their place, what was
// recorded kept); 0, or 1 with scriptcm_error telling why (nothing of a bad script is taken).
using scriptcm_script_fn = int (*)(const char* text, int replace);
using scriptcm_error_fn = const char* (*)();
// The recorded lines, each ended by a newline.
using scriptcm_calls_fn = const char* (*)();
// The input list kept under slot, "name=value" per line in its order; null when none was kept.
using scriptcm_kept_fn = const char* (*)(const char* slot);
// The TEXT values of every data write, joined.
using scriptcm_written_fn = const char* (*)();
// The largest value size (its NUL included) of the TEXT a read was given.
using scriptcm_max_room_fn = int (*)();
using scriptcm_probe_fn = void (*)(void (*probe)());
}
