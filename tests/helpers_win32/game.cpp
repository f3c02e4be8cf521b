// A game for the end-to-end runs of the Windows launcher under Wine: a program that starts and
// ends at once, so a console run can end in "Starting the game..." and exit code 0.
int main() { return 0; }
