// The values kestrine-cli's options take, read with plain answers: each reader returns an empty
// string and sets Value, or returns the one-line cause of a refusal.
#pragma once

#include <cstdint>
#include <string>

// A size in bytes: a number, whole or decimal ("1.5G"), with K, M or G (or KiB, MiB, GiB; any
// case) counting 1024s. From Least to Most bytes.
std::string ReadSize(const std::string& Text, int64_t Least, int64_t Most, int64_t& Value);
// Bytes as ReadSize reads them back, in the largest unit that counts them whole ("1G", "512M").
std::string SizeOptionText(int64_t Bytes);

// A whole number from Least to Most, digits only.
std::string ReadCount(const std::string& Text, uint64_t Least, uint64_t Most, uint64_t& Value);

// A decimal factor from Least to Most ("2", "0.5", "1.25").
std::string ReadFactor(const std::string& Text, double Least, double Most, double& Value);
