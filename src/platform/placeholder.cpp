namespace corvel::platform {}
