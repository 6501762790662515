/* Found only along the RUNPATH of the library that opens it. */
int sibling_answer(void) {
    return 42;
}
