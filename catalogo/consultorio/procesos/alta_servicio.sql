INSERT INTO consultorio_servicios (nombre, precio, duracion_minutos, categoria, descripcion,
                                   indicaciones_previas, indicaciones_posteriores)
VALUES (
  trim(:nombre),
  COALESCE(:precio, 0),
  COALESCE(:duracion_minutos, 30),
  COALESCE(trim(:categoria), ''),
  COALESCE(:descripcion, ''),
  COALESCE(:indicaciones_previas, ''),
  COALESCE(:indicaciones_posteriores, '')
)
RETURNING id, nombre, precio, duracion_minutos;
