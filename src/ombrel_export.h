#pragma once
// Marks the classes and functions that form the shared library's interface.
// Everything else is built with hidden visibility.
#define OMBREL_API __attribute__((visibility("default")))
