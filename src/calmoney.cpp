// Parking fee calculator (work in progress).
