INSERT INTO comercio_proveedores (nombre, telefono, email, direccion)
VALUES (
  trim(:nombre),
  COALESCE(trim(:telefono), ''),
  COALESCE(trim(:email), ''),
  COALESCE(:direccion, '')
)
RETURNING id, nombre;
