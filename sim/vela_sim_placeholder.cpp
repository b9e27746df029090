namespace velasim {}
