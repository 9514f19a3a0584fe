// The whole output of an input made through the table classes alone: read
// the formula and a db with the stream readers, fold Tabla::join from left
// to right, print with operator<<. The input must be one the program accepts.
#pragma once

#include <string>

std::string output_through_tables(const std::string& input);
