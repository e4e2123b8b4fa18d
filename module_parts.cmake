# The module's parts, one folder each: every source file in them is part of the module. The
# module's build (CMakeLists.txt) and the fuzzing build (fuzz/CMakeLists.txt) both take their
# sources from this list, so that a part added here is in both.
set(VELMARK_PARTS config output encoding rewrite tokenizer libxml2 html5 status css script)
