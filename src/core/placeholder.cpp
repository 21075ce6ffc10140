namespace corvel::core {}
