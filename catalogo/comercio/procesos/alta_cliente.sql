INSERT INTO comercio_clientes (nombre, telefono, email, limite_credito, notas)
VALUES (
  trim(:nombre),
  COALESCE(trim(:telefono), ''),
  COALESCE(trim(:email), ''),
  COALESCE(:limite_credito, 0),
  COALESCE(:notas, '')
)
RETURNING id, nombre, limite_credito;
