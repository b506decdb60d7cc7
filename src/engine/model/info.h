// Entropy measures in bits (log2 x = ln x / 0.69314718).
#pragma once

double ent_of_int(int n);
double ent_of_ints(int size, const int *counts);
double entropy_from_ints(int size, const int *counts);
double entropy(int size, const double *prob);
