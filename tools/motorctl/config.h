// The configuration record of /dev/motor as a readable text file: parsing
// with validation, printing in the same format, and comparison.
#ifndef MOTORCTL_CONFIG_H
#define MOTORCTL_CONFIG_H

#include <ptmotor/ptmotor.h>

#include <stdio.h>

struct motorctl_error {
	int line;	// 0: the file as a whole
	char text[200];
};

// Reads a whole file into *out (zero-filled first). 0, or -1 with *err set;
// nothing that fails here may reach the driver.
int motorctl_parse(FILE *in, motor_config *out, motorctl_error *err);

// Prints c in the format motorctl_parse reads. Address bytes of init_regs
// that chip initialisation marked with bit 7 are printed without it, with a
// note.
void motorctl_print(const motor_config *c, FILE *out);

// 1 when the driver's stored copy b holds what a was: equal except for bit 7
// of the init_regs address bytes, which chip initialisation sets.
int motorctl_same(const motor_config *a, const motor_config *b);

#endif
